// One log-and-continue wrapper for every callback that runs on a loop or a
// thread of ours: an exception leaving a timer, a queued call, a tray task or
// a thread function would end the program, so it is reported instead and the
// loop goes on.
//
// The platform layer's own threads use it too, so it needs nothing above the
// platform layer: the program points `exception_sink` at its log writer at
// start-up; until then a caught exception is written to stderr as one line.
#pragma once

#include <atomic>
#include <cstdio>
#include <exception>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace quindra {

using ExceptionSink = void (*)(std::string_view where, std::exception_ptr error);
inline std::atomic<ExceptionSink> exception_sink{nullptr};

inline void report_exception(std::string_view where, std::exception_ptr error) noexcept {
    if (ExceptionSink sink = exception_sink.load(std::memory_order_acquire)) {
        sink(where, error);
        return;
    }
    std::string line = "[Error] " + std::string(where);
    try {
        if (error) std::rethrow_exception(error);
    } catch (const std::exception& e) {
        line += ": ";
        line += e.what();
    } catch (...) {
    }
    line += "\n";
    std::fputs(line.c_str(), stderr);
}

template <typename F>
void guarded(std::string_view where, F&& fn) noexcept {
    try {
        std::forward<F>(fn)();
    } catch (...) {
        report_exception(where, std::current_exception());
    }
}

// Wraps a callable so that calling it is guarded.
template <typename F>
auto guard(std::string_view where, F fn) {
    return [where, fn = std::move(fn)](auto&&... args) mutable noexcept {
        guarded(where, [&] { fn(std::forward<decltype(args)>(args)...); });
    };
}

}  // namespace quindra
