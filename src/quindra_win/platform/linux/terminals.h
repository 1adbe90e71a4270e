// Terminal emulators of the Linux desktops, X11 and Wayland alike.
#pragma once

#include <string>
#include <vector>

#include "quindra_win/platform/foreground.h"

namespace quindra::platform {

// The edit keys of a window known by these lower-cased names (its
// executable, WM_CLASS names, Wayland app_id): the first name that is a
// terminal's decides; Standard when none is.
EditKeys edit_keys_for(const std::vector<std::string>& names);

}  // namespace quindra::platform
