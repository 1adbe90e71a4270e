// The Linux desktop: X11 or Wayland, picked at run time. In a Wayland
// session (WAYLAND_DISPLAY names a compositor that answers) each facility
// goes to the compositor's own protocol where it offers one (keys, the
// clipboard and PRIMARY, the window in front, the overlay), and to X11
// through XWayland where it does not (there it works only while an X11
// window is in front). Without Wayland everything is X11, as before.
#include <cctype>
#include <cstdlib>
#include <optional>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "quindra_win/platform/clipboard.h"
#include "quindra_win/platform/foreground.h"
#include "quindra_win/platform/keyboard.h"
#include "quindra_win/platform/linux/gnome_session.h"
#include "quindra_win/platform/linux/terminals.h"
#include "quindra_win/platform/system.h"
#include "quindra_win/platform/wayland/gnome.h"
#include "quindra_win/platform/wayland/kde.h"
#include "quindra_win/platform/wayland/wayland.h"
#include "quindra_win/platform/window.h"
#include "quindra_win/platform/x11/x11.h"

namespace quindra::platform {

namespace {

bool env_set(const char* name) {
    const char* v = std::getenv(name);
    return v && *v;
}

bool have_x() { return env_set("DISPLAY"); }

// Looked at once: the session does not change under a running process.
bool on_wayland() {
    static const bool yes = env_set("WAYLAND_DISPLAY") && wayland::connected();
    return yes;
}

const wayland::Pieces& pieces() {
    static const wayland::Pieces p = on_wayland() ? wayland::pieces() : wayland::Pieces{};
    return p;
}

// Hooks of a Wayland session without X11: no client may see the desktop's
// keys there, so the hotkey comes from the compositor's key bindings
// (quindra --hotkey ...) and these hooks report nothing.
std::mutex g_silent_mutex;
std::set<HookHandle> g_silent_hooks;
HookHandle g_next_silent = HookHandle(1) << 62;

}  // namespace

// ---- keyboard ---------------------------------------------------------------------
HookHandle install_keyboard_hook(KeyHandler handler) {
    if (have_x()) return x11::install_keyboard_hook(std::move(handler));  // XWayland's X11 windows too
    if (!on_wayland()) throw KeyboardError("no desktop session: neither DISPLAY nor WAYLAND_DISPLAY is set");
    std::lock_guard lock(g_silent_mutex);
    HookHandle h = g_next_silent++;
    g_silent_hooks.insert(h);
    return h;
}

void remove_keyboard_hook(HookHandle hook) {
    {
        std::lock_guard lock(g_silent_mutex);
        if (g_silent_hooks.erase(hook)) return;
    }
    if (have_x()) x11::remove_keyboard_hook(hook);
}

bool is_key_pressed(const std::string& name) {
    if (!on_wayland()) return x11::is_key_pressed(name);
    // The X server knows the keys only while one of its windows has the
    // focus; a key held in a Wayland window is not seen (and does not leak
    // into our own keyboard's chords either: modifiers are per device).
    if (have_x()) {
        try {
            return x11::is_key_pressed(name);
        } catch (const KeyboardError&) {
        }
    }
    if (!wayland::knows_key(name)) throw UnknownKeyError("no key named '" + name + "'");
    return false;
}

void send_key_up(const std::string& name) {
    if (on_wayland() && pieces().fake_input) return wayland::fake_input_key_up(name);
    if (on_wayland() && pieces().virtual_keyboard) return wayland::send_key_up(name);
    // GNOME: through the portal once the user allowed it (every window),
    // else XTest (X11 windows only).
    if (linux_desktop::gnome_typing_granted())
        if (auto sent = gnome::send_key_up(name)) {
            if (!*sent) throw KeyboardError("GNOME did not take the key: " + gnome::typing_problem());
            return;
        }
    x11::send_key_up(name);
}

void send_chord(const std::string& chord) {
    if (on_wayland() && pieces().fake_input) return wayland::fake_input_chord(chord);
    if (on_wayland() && pieces().virtual_keyboard) return wayland::send_chord(chord);
    if (linux_desktop::gnome_typing_granted())
        if (auto sent = gnome::send_chord(chord)) {
            if (!*sent) throw KeyboardError("GNOME did not take the keys: " + gnome::typing_problem());
            return;
        }
    x11::send_chord(chord);
}

// ---- clipboard --------------------------------------------------------------------
std::string clipboard_get_text() {
    if (on_wayland() && pieces().data_control) return wayland::clipboard_get_text();
    return x11::clipboard_get_text();
}

void clipboard_set_text(const std::string& text) {
    if (on_wayland() && pieces().data_control) return wayland::clipboard_set_text(text);
    x11::clipboard_set_text(text);
}

std::string primary_get_text() {
    if (on_wayland() && pieces().data_control_primary) return wayland::primary_get_text();
    return x11::primary_get_text();
}

void primary_set_text(const std::string& text) {
    if (on_wayland() && pieces().data_control_primary) return wayland::primary_set_text(text);
    x11::primary_set_text(text);
}

namespace {
// Data control as used here carries text only: a save there is the text.
ClipboardContent text_content(const std::string& text) {
    ClipboardContent c;
    if (!text.empty()) c.formats.push_back({"UTF8_STRING", "UTF8_STRING", 8, text});
    c.total_bytes = text.size();
    return c;
}
std::string text_of(const ClipboardContent& c) {
    for (const auto& f : c.formats)
        if (f.name == "UTF8_STRING" || f.name == "text/plain;charset=utf-8") return f.data;
    return "";
}
}  // namespace

ClipboardContent clipboard_save(std::size_t cap_bytes) {
    if (on_wayland() && pieces().data_control) return text_content(wayland::clipboard_get_text());
    return x11::clipboard_save(cap_bytes);
}

void clipboard_put(const ClipboardContent& content) {
    if (on_wayland() && pieces().data_control) return wayland::clipboard_set_text(text_of(content));
    x11::clipboard_put(content);
}

bool clipboard_restore(const ClipboardContent& saved) {
    if (on_wayland() && pieces().data_control) {
        wayland::clipboard_set_text(text_of(saved));
        return true;
    }
    return x11::clipboard_restore(saved);
}

void clipboard_expect_paste() {
    if (on_wayland() && pieces().data_control) return;
    x11::clipboard_expect_paste();
}

bool clipboard_wait_pasted(std::chrono::milliseconds limit) {
    // Data control as used here does not tell when the window in front has
    // read the selection: the whole time is waited.
    if (on_wayland() && pieces().data_control) {
        std::this_thread::sleep_for(limit);
        return false;
    }
    return x11::clipboard_wait_pasted(limit);
}

void primary_expect_paste() {
    if (on_wayland() && pieces().data_control_primary) return;
    x11::primary_expect_paste();
}

bool primary_wait_pasted(std::chrono::milliseconds limit) {
    if (on_wayland() && pieces().data_control_primary) {
        std::this_thread::sleep_for(limit);
        return false;
    }
    return x11::primary_wait_pasted(limit);
}

ClipboardContent primary_save(std::size_t cap_bytes) {
    if (on_wayland() && pieces().data_control_primary) return text_content(wayland::primary_get_text());
    return x11::primary_save(cap_bytes);
}

void primary_put(const ClipboardContent& content) {
    if (on_wayland() && pieces().data_control_primary) return wayland::primary_set_text(text_of(content));
    x11::primary_put(content);
}

bool primary_restore(const ClipboardContent& saved) {
    if (on_wayland() && pieces().data_control_primary) {
        wayland::primary_set_text(text_of(saved));
        return true;
    }
    return x11::primary_restore(saved);
}

bool clipboard_handoff(int timeout_ms) {
    // Data control has no clipboard-manager hand-over: a manager of a
    // wlroots desktop (wl-clip-persist, cliphist...) copies the text itself.
    if (on_wayland() && pieces().data_control) return false;
    return x11::clipboard_handoff(timeout_ms);
}

// ---- the window in front ------------------------------------------------------------
namespace {
std::optional<wayland::Focused> wayland_focus() {
    if (!on_wayland()) return std::nullopt;
    if (!pieces().sway_ipc && !pieces().foreign_toplevel && !pieces().plasma_windows) return std::nullopt;
    return wayland::focused_window();
}
}  // namespace

WindowMark focused_window() {
    try {
        if (auto f = wayland_focus()) {
            // The window itself where the compositor tells it (sway's
            // container, a foreign toplevel)...
            if (f->window) return f->window;
            // ...else the program: the mark tells programs apart.
            std::uint64_t h = 1469598103934665603ull;
            for (const std::string& part : {std::to_string(f->pid), f->app_id, f->x_class, f->x_instance})
                for (unsigned char c : part + '\n') h = (h ^ c) * 1099511628211ull;
            return h;
        }
    } catch (...) {
        return 0;
    }
    return x11::focused_window();
}

// Opening the tray menu leaves the focus where it was here: no window is
// remembered for the menu's jobs, and none is brought forward.
void track_outside_windows() {}
WindowMark last_outside_window() { return 0; }
bool window_exists(WindowMark) { return false; }
bool activate_window(WindowMark) { return false; }

std::string foreground_executable() {
    try {
        if (auto f = wayland_focus()) {
            if (f->pid > 0) return wayland::exe_of_pid(f->pid);
            // A foreign toplevel names its app_id alone, which most programs
            // set to their executable's name.
            return f->app_id;
        }
    } catch (...) {
        return "";
    }
    return x11::foreground_executable();
}

EditKeys foreground_edit_keys() {
    // GNOME tells no program which Wayland window is in front (X11 knows
    // its own windows only).
    if (linux_desktop::gnome_wayland()) {
        try {
            if (have_x() && x11::focused_window() != 0) return x11::foreground_edit_keys();
        } catch (...) {
        }
        return {EditKeys::Style::Unseen, ""};
    }
    try {
        if (auto f = wayland_focus()) {
            std::vector<std::string> names;
            if (f->pid > 0) {
                std::string exe = wayland::exe_of_pid(f->pid);
                if (!exe.empty()) names.push_back(exe);
            }
            for (const std::string* n : {&f->app_id, &f->x_instance, &f->x_class})
                if (!n->empty()) names.push_back(*n);
            return edit_keys_for(names);
        }
    } catch (...) {
        return {};
    }
    return x11::foreground_edit_keys();
}

// ---- windows ------------------------------------------------------------------------
bool make_click_through(std::uintptr_t native_window, int alpha) {
    return x11::make_click_through(native_window, alpha);
}

bool compositing_active() {
    // A Wayland compositor composites every window, XWayland's too.
    if (on_wayland()) return true;
    return x11::compositing_active();
}

// The window manager (or compositor) gives a new dialog its taskbar entry and
// the focus.
void present_dialog(std::uintptr_t) {}

std::string foreground_monitor() { return {}; }

bool overlay_surface_available() { return on_wayland() && pieces().layer_shell; }

int overlay_surface_scale() { return overlay_surface_available() ? wayland::overlay_scale() : 1; }

bool overlay_surface_show(const std::uint32_t* pixels, int width, int height, int stride, int bottom_margin,
                          int scale) {
    if (!overlay_surface_available()) return false;
    return wayland::overlay_show(pixels, width, height, stride, bottom_margin, scale);
}

void overlay_surface_hide() {
    if (overlay_surface_available()) wayland::overlay_hide();
}

// ---- the session --------------------------------------------------------------------
namespace {

std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// How to get a session where Quindra works fully, on the desktops we know.
std::string x11_session_fix() {
    const std::string desktop = lower(env_set("XDG_CURRENT_DESKTOP") ? std::getenv("XDG_CURRENT_DESKTOP") : "");
    if (desktop.find("gnome") != std::string::npos)
        return "On GNOME: log out, pick your name, then choose \"GNOME on Xorg\" with the gear button before "
               "you log in.";
    if (desktop.find("kde") != std::string::npos)
        return "On KDE Plasma: log out and choose \"Plasma (X11)\" in the session menu of the login screen.";
    return "Log in to an X11 session for full use.";
}

// What GNOME on Wayland lets Quindra do, and what the user does for the rest.
std::string gnome_session_warning() {
    std::string w = "GNOME on Wayland: GNOME asks now whether Quindra may control the keyboard, which it needs to "
                    "paste: switch on \"Allow remote interaction\" and choose Share.";
    std::optional<std::string> key;
    try {
        if (gnome::shortcut_settings_available())
            if (auto s = gnome::find_shortcut()) key = s->label;
    } catch (...) {
    }
    if (key)
        w += " Press " + *key + " to start a dictation, again to stop.";
    else
        w += " Quindra hears Right Ctrl only while an X11 window is in front: for every window, choose \"Set Up "
             "GNOME Shortcut\u2026\" in its menu (a key that starts a dictation and, pressed again, stops it).";
    return w;
}

// Whether sway's configuration binds a key to quindra --hotkey.
bool sway_binds_quindra() {
    auto reply = wayland::sway_config();
    return reply && reply->find("--hotkey") != std::string::npos;
}

}  // namespace

SessionReport desktop_session_report() {
    SessionReport r;
    const bool wayland_session =
        env_set("WAYLAND_DISPLAY") || lower(env_set("XDG_SESSION_TYPE") ? std::getenv("XDG_SESSION_TYPE") : "") ==
                                          "wayland";
    if (!wayland_session) return r;
    if (!on_wayland()) {
        r.log_line = env_set("WAYLAND_DISPLAY") ? wayland::pieces_line()
                                                : "[Wayland] Wayland session, but WAYLAND_DISPLAY is not set";
    } else {
        r.log_line = wayland::pieces_line();
    }
    const wayland::Pieces& p = pieces();
    if (linux_desktop::gnome_wayland()) {
        r.log_line += "; GNOME: keys through the RemoteDesktop portal, the clipboard through XWayland";
        r.warning = gnome_session_warning();
        return r;
    }
    if (p.kwin) {
        r.warning = wayland::kwin_session_warning(p);
        return r;
    }
    const bool keys = p.virtual_keyboard;
    const bool clipboard = p.data_control;
    const bool front = p.sway_ipc || p.foreign_toplevel;
    if (!keys || !clipboard) {
        // The compositor lets no program type or use the clipboard in other
        // programs' windows (GNOME, KDE Plasma): X11 windows only.
        r.warning = "Wayland session: Quindra hears its hotkey and pastes only while an X11 window is in front. " +
                    x11_session_fix();
        return r;
    }
    // A wlroots compositor: everything but the hotkey works in every window;
    // no program may see the desktop's keys, so the compositor must run
    // quindra --hotkey for the key.
    std::string missing;
    if (!front) missing += " It cannot tell which program is in front, so terminals get Ctrl+V.";
    if (!p.layer_shell) missing += " Its recording overlay shows only as an ordinary window.";
    if (p.sway_ipc && sway_binds_quindra()) {
        if (!missing.empty()) r.warning = "Wayland session:" + missing;
        return r;
    }
    r.warning =
        std::string(have_x() ? "Wayland session: Quindra pastes and copies in every window, but hears its hotkey "
                               "only while an X11 window is in front."
                             : "Wayland session: Quindra pastes and copies in every window, but cannot hear its "
                               "hotkey.") +
        missing +
        (p.sway_ipc ? " Bind the key in your sway config: bindsym --no-repeat Control_R exec quindra --hotkey "
                      "press and bindsym --release Control_R exec quindra --hotkey release"
                    : " Bind the key in your compositor to run quindra --hotkey press when pressed and quindra "
                      "--hotkey release when released (or quindra --hotkey toggle).");
    return r;
}

}  // namespace quindra::platform
