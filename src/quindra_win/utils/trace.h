// Timing marks on the road from the hotkey's release to the paste. Off
// unless a measuring program installs a hook; then each mark is one call.
#pragma once

#include <atomic>
#include <chrono>
#include <string>

namespace quindra {

using TraceHook = void (*)(const char* mark);

inline std::atomic<TraceHook>& trace_hook() {
    static std::atomic<TraceHook> hook{nullptr};
    return hook;
}

inline void trace_mark(const char* mark) {
    if (TraceHook h = trace_hook().load(std::memory_order_relaxed)) h(mark);
}

// For benchmarks of the real program (QUINDRA_TRACE_FILE): every mark is
// appended to the file at `path` as one line "<mark> <steady clock in ns>",
// written at once. False when the file cannot be opened; marks stay off then.
bool trace_to_file(const std::string& path);

// The same line for a mark taken earlier (at `when`), before the file was
// open; nothing when it is not.
void trace_mark_at(const char* mark, std::chrono::steady_clock::time_point when);

}  // namespace quindra
