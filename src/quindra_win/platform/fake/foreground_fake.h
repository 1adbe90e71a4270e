// Scriptable foreground application for unit tests.
#pragma once

#include <mutex>
#include <string>

namespace quindra::platform::fake {

struct Foreground {
    std::mutex mutex;
    std::string exe;  // returned as given (the real backend lower-cases)
};

Foreground& foreground();

}  // namespace quindra::platform::fake
