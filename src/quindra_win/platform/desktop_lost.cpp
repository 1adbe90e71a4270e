// The end of the process when the desktop session goes away, shared by
// every backend: the first caller runs the handler and exits; any other
// thread that gets here meanwhile waits for that exit.
#include "quindra_win/platform/system.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

namespace quindra::platform {

namespace {
std::atomic<void (*)()> g_desktop_lost{nullptr};
std::atomic<bool> g_desktop_lost_once{false};
}  // namespace

void on_desktop_lost(void (*handler)()) { g_desktop_lost = handler; }

void desktop_lost() {
    if (!g_desktop_lost_once.exchange(true)) {
        if (auto h = g_desktop_lost.load()) h();
        std::_Exit(0);
    }
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

}  // namespace quindra::platform
