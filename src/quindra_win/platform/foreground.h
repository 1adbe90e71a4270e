// The application in front.
#pragma once

#include <string>

namespace quindra::platform {

// The lower-cased file name (no folder) of the executable of the process that
// owns the foreground window; the empty text on any failure. Never throws;
// may be called from several threads at once.
std::string foreground_executable();

}  // namespace quindra::platform
