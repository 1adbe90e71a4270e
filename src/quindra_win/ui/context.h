// Which kind of application is in front, for the cleanup request.
#pragma once

#include <set>
#include <string>

namespace quindra {

// Executable names (compared without regard to case): the Windows names and
// the usual Linux ones.
const std::set<std::string>& CODE_APPS();
const std::set<std::string>& EMAIL_APPS();
const std::set<std::string>& SLACK_APPS();
const std::set<std::string>& MESSAGING_APPS();

// The lower-cased file name of the foreground window's executable, or "".
std::string _get_foreground_exe();

// "code", "email", "slack" or "general" for the foreground application;
// every failure gives "general". Never throws.
std::string get_cleanup_context();

// The same classification for a given executable name.
std::string _classify_exe(const std::string& exe);

}  // namespace quindra
