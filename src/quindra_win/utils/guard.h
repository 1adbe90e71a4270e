// One log-and-continue wrapper for every callback that runs on a loop or a
// thread of ours: an exception leaving a timer, a queued call, a tray task or
// a thread function would end the program, so it is logged with its trace
// instead and the loop goes on.
#pragma once

#include <exception>
#include <string_view>
#include <type_traits>
#include <utility>

#include "quindra_win/utils/log.h"

namespace quindra {

template <typename F>
void guarded(std::string_view where, F&& fn) noexcept {
    try {
        std::forward<F>(fn)();
    } catch (...) {
        log_exception(where, std::current_exception());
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
