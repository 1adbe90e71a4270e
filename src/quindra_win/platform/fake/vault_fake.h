// Scriptable credential vault for unit tests.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "quindra_win/platform/vault.h"

namespace quindra::platform::fake {

struct FakeVault {
    enum class Mode {
        working,     // entries below are found, set and deleted
        failing,     // every call answers failed
        timing_out,  // every call answers timed_out
        no_backend,  // every call answers no_backend
    };
    std::mutex mutex;
    bool loadable = true;
    Mode mode = Mode::working;
    // Per-operation failure while working: a call of that kind answers failed.
    bool fail_get = false;
    bool fail_set = false;
    bool fail_delete = false;
    std::map<std::pair<std::string, std::string>, std::string> entries;  // (service, name) -> value
    std::vector<std::string> calls;  // "get groq_key", "set groq_key", "delete access_token" ...
};

FakeVault& vault();
// Back to an empty, working, loadable vault with no calls recorded.
void reset_vault();

}  // namespace quindra::platform::fake
