// Scriptable foreground application for unit tests.
#pragma once

#include <mutex>
#include <string>

#include "quindra_win/platform/foreground.h"

namespace quindra::platform::fake {

struct Foreground {
    std::mutex mutex;
    std::string exe;  // returned as given (the real backend lower-cases)
    EditKeys edit_keys;
    WindowMark window = 0;  // what focused_window() gives
    bool above_our_rights = false;  // what foreground_above_our_rights answers
};

Foreground& foreground();

}  // namespace quindra::platform::fake
