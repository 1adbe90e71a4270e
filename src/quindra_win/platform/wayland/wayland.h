// The Wayland backend's face towards the platform layer's Linux dispatch:
// what a wlroots compositor offers through its own protocols, reached over a
// connection of our own (never the toolkit's) served on a thread of its own.
// Every function may be called from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace quindra::platform::wayland {

// Whether WAYLAND_DISPLAY names a compositor that answers. The connection is
// made at the first call and kept for the process's life; a compositor that
// goes away later makes the calls below fail, not this one.
bool connected();

// What the compositor offers, as found when the connection was made.
struct Pieces {
    std::string compositor;          // "sway" (from its IPC), "KWin", else empty
    bool virtual_keyboard = false;   // zwp_virtual_keyboard_manager_v1 (and a seat)
    bool data_control = false;       // zwlr_data_control_manager_v1: CLIPBOARD
    bool data_control_primary = false;  // its version 2: PRIMARY too
    bool layer_shell = false;        // zwlr_layer_shell_v1 (and wl_shm, wl_compositor)
    bool foreign_toplevel = false;   // zwlr_foreign_toplevel_manager_v1
    bool sway_ipc = false;           // $SWAYSOCK answers
    bool kwin = false;               // KWin (its org_kde_kwin_* globals)
    bool fake_input = false;         // org_kde_kwin_fake_input: keys
    bool plasma_windows = false;     // org_kde_plasma_window_management: the window in front, with its pid
};
Pieces pieces();

// The start line naming the pieces found and missing.
std::string pieces_line();

// ---- keyboard: one virtual keyboard of our own for the whole session -------
// Whether `name` names a key this keyboard can send.
bool knows_key(const std::string& name);
// As platform::send_chord / send_key_up (UnknownKeyError, KeyboardError).
void send_chord(const std::string& chord);
void send_key_up(const std::string& name);

// ---- clipboard: CLIPBOARD and PRIMARY through data control ------------------
// As the functions of platform/clipboard.h (ClipboardError). The PRIMARY pair
// throws ClipboardError when the compositor's data control has no PRIMARY.
std::string clipboard_get_text();
void clipboard_set_text(const std::string& text);
std::string primary_get_text();
void primary_set_text(const std::string& text);

// ---- the window in front -------------------------------------------------------
struct Focused {
    long pid = 0;             // 0 when unknown (foreign toplevels carry no pid)
    std::string app_id;       // the Wayland app_id, lower-cased; empty for X windows
    std::string x_class;      // XWayland windows: WM_CLASS class and instance, lower-cased
    std::string x_instance;
    // The window itself: sway's container id, or the foreign toplevel's
    // handle (while it lives); 0 when unknown.
    std::uint64_t window = 0;
};
// The focused window, through sway's IPC when $SWAYSOCK is set, else the
// activated foreign toplevel; nullopt when neither can tell. Never throws.
std::optional<Focused> focused_window();

// sway's loaded configuration text (GET_CONFIG), or nullopt without sway's IPC.
std::optional<std::string> sway_config();

// The executable file name (no folder, lower-cased) of a process; empty on any failure.
std::string exe_of_pid(long pid);

// ---- the overlay: a layer-shell surface ---------------------------------------
bool overlay_available();
// The scale of the output the surface shows on (before it shows: the
// largest output scale).
int overlay_scale();
// Shows the surface (made on the first call after a hide) with this frame:
// width x height premultiplied ARGB32 device pixels, `stride` bytes a row,
// `scale` of them per surface pixel, anchored at the bottom centre of the
// output, `bottom_margin` surface pixels up; it takes no keyboard focus and
// lets every click through. False when it cannot be shown.
bool overlay_show(const std::uint32_t* pixels, int width, int height, int stride, int bottom_margin, int scale);
void overlay_hide();

}  // namespace quindra::platform::wayland
