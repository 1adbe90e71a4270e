// The scriptable platform for unit tests. Each seam keeps what it was asked
// to do, and what it should answer, in this one state object.
#pragma once

#include <atomic>

namespace quindra::platform::fake {

struct State {
    std::atomic<int> beeps{0};
    std::atomic<bool> autostart{false};        // the entry as "on disk"
    std::atomic<bool> autostart_fails{false};  // set_autostart throws
};

State& state();

}  // namespace quindra::platform::fake
