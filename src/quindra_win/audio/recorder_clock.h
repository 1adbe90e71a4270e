// The recorder's clock, shared by its files: the stream callback stamps
// times as nanoseconds in an atomic, the watchdog and the log read them.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace quindra::recorder_clock {

using Clock = std::chrono::steady_clock;

inline std::int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

inline std::string ms_text(std::chrono::milliseconds ms) { return std::to_string(ms.count()); }

}  // namespace quindra::recorder_clock
