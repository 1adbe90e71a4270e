#include "quindra_win/platform/beep.h"

#include <X11/Xlib.h>

#include <mutex>

namespace quindra::platform {

void beep() {
    // A connection of its own: the bell may ring from any thread.
    static std::mutex m;
    std::lock_guard lock(m);
    Display* d = XOpenDisplay(nullptr);
    if (!d) return;
    XBell(d, 0);
    XSync(d, False);
    XCloseDisplay(d);
}

}  // namespace quindra::platform
