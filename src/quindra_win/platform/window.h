// Native window tweaks the toolkit does not offer everywhere.
#pragma once

#include <cstdint>

namespace quindra::platform {

// Makes a top-level window let mouse clicks through to what lies below, keeps
// it off the taskbar and draws it with the given opacity (0-255). On Windows:
// WS_EX_LAYERED | WS_EX_TRANSPARENT | WS_EX_TOOLWINDOW and a layered alpha;
// on X11 the toolkit's window flags already do this, and nothing is changed.
// Returns whether the window was changed. Never throws.
bool make_click_through(std::uintptr_t native_window, int alpha);

// Whether windows can be drawn with per-pixel transparency: on X11, whether a
// compositing manager runs (it owns _NET_WM_CM_S<screen>). Without one, a
// window of another shape than a rectangle needs a shape mask. Never throws.
bool compositing_active();

}  // namespace quindra::platform
