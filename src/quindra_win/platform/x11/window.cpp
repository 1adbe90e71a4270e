#include "quindra_win/platform/window.h"

#include <string>

#include "quindra_win/platform/x11/x11.h"
#include "quindra_win/platform/x11/x11_common.h"

namespace quindra::platform::x11 {

// On X11 the overlay's input shape, focus and opacity come from Qt's window
// flags and window opacity; there is nothing left to do natively.
bool make_click_through(std::uintptr_t, int) { return false; }

bool compositing_active() {
    Display* d = x11::open_display();
    if (!d) return false;
    std::string name = "_NET_WM_CM_S" + std::to_string(DefaultScreen(d));
    Atom selection = XInternAtom(d, name.c_str(), False);
    bool active = XGetSelectionOwner(d, selection) != 0;
    XCloseDisplay(d);
    return active;
}

}  // namespace quindra::platform::x11
