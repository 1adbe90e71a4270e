// Starting Quindra at login: the desktop's autostart entry for the current
// user (an XDG autostart file on Linux, the "Run" value in the registry on
// Windows).
#pragma once

#include <string>

namespace quindra::platform {

// Whether the entry is there now (read each time, never remembered). An entry
// the desktop is told to skip (Hidden=true) does not count.
bool autostart_enabled();

// Writes the entry for the running program (on) or removes it (off); the
// write replaces the entry whole, at once. Throws std::runtime_error naming
// the place and the reason when that is impossible.
void set_autostart(bool on);

// Where the entry lives, for messages: a file path or a registry path.
std::string autostart_location();

}  // namespace quindra::platform
