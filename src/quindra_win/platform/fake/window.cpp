#include "quindra_win/platform/window.h"

namespace quindra::platform {
bool make_click_through(std::uintptr_t, int) { return false; }
bool compositing_active() { return true; }
}  // namespace quindra::platform
