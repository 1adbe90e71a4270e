// The foreground executable through the window manager on the real X server.
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <chrono>
#include <thread>

#include "desktop_target.h"
#include "quindra_win/platform/foreground.h"
#include "quindra_win/ui/context.h"

namespace quindra {
namespace {

using testing::TargetWindow;

// Asks again every 50 ms until the wanted name comes up or time runs out. It returns the last name
// read, not a bool, so a failed comparison shows what was in front instead.
std::string wait_foreground(const std::string& want, double timeout_s = 5) {
    auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_s);
    std::string got;
    while (std::chrono::steady_clock::now() < end) {
        got = platform::foreground_executable();
        if (got == want) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return got;
}

TEST(DesktopForeground, TargetWindowIsFoundThroughTheWindowManager) {
    ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "run under tests/harness/desktop";
    TargetWindow target;
    ASSERT_NE(target.wait_ready(), 0u);
    // The focus change may lag behind the window being ready, so this wait comes first; the two
    // checks after it read once, without retrying.
    EXPECT_EQ(wait_foreground("target_window"), "target_window");
    EXPECT_EQ(_get_foreground_exe(), "target_window");
    EXPECT_EQ(get_cleanup_context(), "general");
}

TEST(DesktopForeground, WindowWithoutPidPropertyIsFoundThroughXRes) {
    ASSERT_NE(std::getenv("DISPLAY"), nullptr);
    Display* d = XOpenDisplay(nullptr);
    ASSERT_NE(d, nullptr);
    // This window belongs to the test process itself, so the expected name is the test's own
    // executable.
    Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), 10, 10, 200, 100, 0, 0, 0);
    XStoreName(d, w, "no pid here");  // and no _NET_WM_PID
    XMapWindow(d, w);
    // xdotool works on another connection, so the window must already exist on the server when its
    // id is passed on.
    XSync(d, False);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    testing::sh("xdotool windowactivate --sync " + std::to_string(w) + " >/dev/null 2>&1");
    char self[4096];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    ASSERT_GT(n, 0);
    // readlink writes no terminating zero, so the length has to come from n.
    std::string me(self, static_cast<size_t>(n));
    me = me.substr(me.find_last_of('/') + 1);
    EXPECT_EQ(wait_foreground(me), me);
    XDestroyWindow(d, w);
    XCloseDisplay(d);
}

}  // namespace
}  // namespace quindra
