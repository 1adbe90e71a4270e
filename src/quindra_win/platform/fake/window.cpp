#include "quindra_win/platform/window.h"

namespace quindra::platform {
bool make_click_through(std::uintptr_t, int) { return false; }
}  // namespace quindra::platform
