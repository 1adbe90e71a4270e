/*
 * Answers the window calls with constants, ignoring every argument and touching no real window or
 * shared state.
 */
#include "quindra_win/platform/window.h"

namespace quindra::platform {
bool make_click_through(std::uintptr_t, int) { return false; }
bool compositing_active() { return true; }
void present_dialog(std::uintptr_t) {}
std::string foreground_monitor() { return {}; }
bool overlay_surface_available() { return false; }
int overlay_surface_scale() { return 1; }
// Always false, in step with overlay_surface_available; the pixels are never read.
bool overlay_surface_show(const std::uint32_t*, int, int, int, int, int) { return false; }
void overlay_surface_hide() {}
}  // namespace quindra::platform
