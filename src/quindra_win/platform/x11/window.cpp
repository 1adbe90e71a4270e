#include "quindra_win/platform/window.h"

namespace quindra::platform {

// On X11 the overlay's input shape, focus and opacity come from Qt's window
// flags and window opacity; there is nothing left to do natively.
bool make_click_through(std::uintptr_t, int) { return false; }

}  // namespace quindra::platform
