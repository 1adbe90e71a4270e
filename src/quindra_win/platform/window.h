// Native window tweaks the toolkit does not offer everywhere.
#pragma once

#include <cstdint>
#include <string>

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

// Makes a dialog the user must answer stand out: a taskbar button of its own
// and, once it is visible, a place in front of every other window. On
// Windows a window with an owner has no taskbar button (WS_EX_APPWINDOW gives
// it one; set before it is first shown, the taskbar takes it at once), and a
// background process may not take the foreground (the usual fallback: our
// thread shares the foreground window's input for the call). On Linux the
// window manager does both for a new dialog, and nothing is changed. Never
// throws.
void present_dialog(std::uintptr_t native_window);

// The monitor that holds the window in front, by the name the toolkit gives
// its screen (Windows: the display's device name, "\\.\DISPLAY2"); empty
// when no window is in front or the desktop does not tell (Linux: the
// overlay stays on the primary screen there). Never throws.
std::string foreground_monitor();

// A surface of the desktop's own for the overlay, where the toolkit's
// windows cannot stay above everything without taking the keyboard focus
// (a Wayland compositor with the layer shell); elsewhere none, and the
// overlay is an ordinary toolkit window. Never throws.
bool overlay_surface_available();

// How many device pixels that surface has per pixel of layout (the scale of
// the screen it shows on, or will show on): frames are drawn that much finer.
int overlay_surface_scale();

// Shows that surface with one frame, or replaces its frame when shown:
// `width` x `height` premultiplied ARGB32 device pixels (QImage's
// Format_ARGB32_Premultiplied), `stride` bytes a row, drawn at `scale` device
// pixels per layout pixel, centred at the bottom of the screen
// `bottom_margin` layout pixels up. It never takes the focus and lets every
// click through. False when it cannot be shown.
bool overlay_surface_show(const std::uint32_t* pixels, int width, int height, int stride, int bottom_margin,
                          int scale = 1);

// Takes the surface away (nothing when none is shown).
void overlay_surface_hide();

}  // namespace quindra::platform
