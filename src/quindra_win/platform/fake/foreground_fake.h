// Scriptable foreground application for unit tests.
#pragma once

#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "quindra_win/platform/foreground.h"

namespace quindra::platform::fake {

struct Foreground {
    std::mutex mutex;
    std::string exe;  // returned as given (the real backend lower-cases)
    EditKeys edit_keys;
    WindowMark window = 0;  // what focused_window() gives
    bool above_our_rights = false;  // what foreground_above_our_rights answers
    std::set<WindowMark> above_our_rights_windows;  // windows window_above_our_rights names
    WindowMark outside_window = 0;    // what last_outside_window answers
    std::set<WindowMark> gone;        // windows that no longer exist
    std::vector<WindowMark> activated;  // each window activate_window brought forward
};

Foreground& foreground();

}  // namespace quindra::platform::fake
