// Synthetic keys on KWin: org_kde_kwin_fake_input, which KWin offers only to
// a program whose desktop entry lists it (X-KDE-Wayland-Interfaces; KWin
// matches the entry's Exec path against the client's executable). Its keys
// join the seat's own keyboard: KWin's keymap and modifier state apply, so a
// letter is sent as the key that types it in the user's layout (read from
// the seat's keymap), and a Shift released here is released for the desktop.
#include <linux/input-event-codes.h>
#include <sys/mman.h>
#include <unistd.h>
#include <xkbcommon/xkbcommon.h>

#include <cstring>
#include <map>
#include <vector>

#include "fake-input-client.h"
#include "plasma-window-management-client.h"
#include "quindra_win/platform/keyboard.h"
#include "quindra_win/platform/wayland/connection.h"
#include "quindra_win/platform/wayland/kde.h"
#include "quindra_win/platform/wayland/wayland.h"

namespace quindra::platform::wayland {

namespace {

// Sends key presses and releases to KWin as evdev codes. bind_kde_global binds the globals it
// wants as they are announced; init_kde must come after that, since it authenticates and listens
// to the seat's keyboard through what was bound. on_keymap fills the letter table, code_of looks
// key names up in it, and send resolves a whole batch before its first key goes out.
// fake_input_chord and fake_input_key_up build on send, while kwin_session_warning puts the
// missing pieces into words.
bool g_kwin = false;        // a KWin global was seen
bool g_fake_ready = false;  // authenticated
wl_keyboard* g_seat_keyboard = nullptr;
// The letters of the seat's current keymap (first layout, plain level): keysym -> evdev code.
std::map<xkb_keysym_t, uint32_t> g_letter_codes;

// Rebuilds the letter table when the seat sends a keymap. The fd is ours to close on every path,
// and a failure leaves the former table in place.
void on_keymap(void*, wl_keyboard*, uint32_t format, int32_t fd, uint32_t size) {
    if (format != WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1 || size == 0) {
        close(fd);
        return;
    }
    void* map = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    close(fd);
    if (map == MAP_FAILED) return;
    xkb_context* ctx = xkb_context_new(XKB_CONTEXT_NO_ENVIRONMENT_NAMES);
    // The text can end in a null inside size; strnlen gives the length without it and does not
    // read past the mapping.
    xkb_keymap* km =
        ctx ? xkb_keymap_new_from_buffer(ctx, static_cast<const char*>(map),
                                         strnlen(static_cast<const char*>(map), size),
                                         XKB_KEYMAP_FORMAT_TEXT_V1, XKB_KEYMAP_COMPILE_NO_FLAGS)
            : nullptr;
    munmap(map, size);
    if (ctx) xkb_context_unref(ctx);
    if (!km) return;
    std::map<xkb_keysym_t, uint32_t> codes;
    for (xkb_keycode_t k = xkb_keymap_min_keycode(km); k <= xkb_keymap_max_keycode(km); ++k) {
        const xkb_keysym_t* syms = nullptr;
        // Layout 0, level 0 is what the key types with no modifier held. When the first layout is
        // Russian, no a to z turns up and the table ends empty.
        int n = xkb_keymap_key_get_syms_by_level(km, k, 0, 0, &syms);
        // xkb key codes are evdev codes plus 8. On a French AZERTY layout, key code 24 types 'a',
        // so 'a' maps to 16, which is KEY_Q. When several keys type the same letter, the lowest
        // code wins.
        for (int i = 0; i < n; ++i)
            if (syms[i] >= XKB_KEY_a && syms[i] <= XKB_KEY_z && !codes.count(syms[i]))
                codes[syms[i]] = k - 8;
    }
    xkb_keymap_unref(km);
    // Replaced as a whole, so no letter of the previous layout lingers.
    g_letter_codes = std::move(codes);
}
// libwayland aborts when an event arrives that has no handler, so the events not needed here get
// empty ones.
void on_enter(void*, wl_keyboard*, uint32_t, wl_surface*, wl_array*) {}
void on_leave(void*, wl_keyboard*, uint32_t, wl_surface*) {}
void on_key(void*, wl_keyboard*, uint32_t, uint32_t, uint32_t, uint32_t) {}
void on_modifiers(void*, wl_keyboard*, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t) {}
void on_repeat(void*, wl_keyboard*, int32_t, int32_t) {}
const wl_keyboard_listener keyboard_listener = {on_keymap, on_enter,     on_leave,
                                                on_key,    on_modifiers, on_repeat};

// A US-layout evdev code of a letter, as our key names give it.
const std::map<char, uint32_t>& us_letters() {
    static const std::map<char, uint32_t> m = [] {
        std::map<char, uint32_t> k;
        const char* rows[] = {"qwertyuiop", "asdfghjkl", "zxcvbnm"};
        const uint32_t first[] = {KEY_Q, KEY_A, KEY_Z};
        // evdev numbers the letters of a row one after another: KEY_Z is 44, so 'v', at index 3 of
        // its row, is 47.
        for (int r = 0; r < 3; ++r)
            for (int i = 0; rows[r][i]; ++i) k[rows[r][i]] = first[r] + static_cast<uint32_t>(i);
        return k;
    }();
    return m;
}

uint32_t code_of(const std::string& name) {
    static const std::map<std::string, uint32_t> named = {
        {"ctrl", KEY_LEFTCTRL},
        {"right ctrl", KEY_RIGHTCTRL},
        {"shift", KEY_LEFTSHIFT},
        {"right shift", KEY_RIGHTSHIFT},
        {"alt", KEY_LEFTALT},
        {"right alt", KEY_RIGHTALT},
        {"left windows", KEY_LEFTMETA},
        {"right windows", KEY_RIGHTMETA},
        {"insert", KEY_INSERT},
        {"enter", KEY_ENTER},
        {"esc", KEY_ESC},
        {"space", KEY_SPACE},
        {"tab", KEY_TAB},
        {"backspace", KEY_BACKSPACE},
        {"delete", KEY_DELETE},
        {"f1", KEY_F1},
        {"f2", KEY_F2},
        {"f3", KEY_F3},
        {"f4", KEY_F4},
        {"f5", KEY_F5},
        {"f6", KEY_F6},
        {"f7", KEY_F7},
        {"f8", KEY_F8},
        {"f9", KEY_F9},
        {"f10", KEY_F10},
        {"f11", KEY_F11},
        {"f12", KEY_F12},
    };
    if (auto it = named.find(name); it != named.end()) return it->second;
    if (name.size() == 1 && us_letters().count(name[0])) {
        // The key that types this letter in the user's layout, where the
        // seat told its keymap; its US place otherwise.
        auto it = g_letter_codes.find(XKB_KEY_a + static_cast<xkb_keysym_t>(name[0] - 'a'));
        // With no Latin letters in the table, 'c' falls back to KEY_C, where a US keyboard has it.
        return it != g_letter_codes.end() ? it->second : us_letters().at(name[0]);
    }
    throw UnknownKeyError("no key named '" + name + "'");
}

void send(std::vector<std::pair<std::string, bool>> keys) {
    Connection* c = Connection::get();
    if (!c) throw KeyboardError("no Wayland compositor");
    // Resolved here, so an unknown name fails before any key goes out.
    std::vector<std::pair<uint32_t, bool>> codes;
    try {
        // g_letter_codes has no lock of its own, so the names are resolved through the
        // connection's call and not directly in this function.
        codes = c->call<std::vector<std::pair<uint32_t, bool>>>(
            [keys](auto p) {
                std::vector<std::pair<uint32_t, bool>> out;
                for (const auto& [name, down] : keys) out.push_back({code_of(name), down});
                p->set_value(out);
            },
            std::chrono::milliseconds(3000));
        c->call<bool>(
            [c, codes](std::shared_ptr<std::promise<bool>> p) {
                if (!c->fake_input || !g_fake_ready)
                    throw KeyboardError("KWin grants Quindra no fake input");
                for (auto [code, down] : codes)
                    org_kde_kwin_fake_input_keyboard_key(
                        c->fake_input, code,
                        down ? WL_KEYBOARD_KEY_STATE_PRESSED : WL_KEYBOARD_KEY_STATE_RELEASED);
                // The result is set only in sync's callback, not as soon as the key requests have
                // been made.
                c->sync([p] { p->set_value(true); });
            },
            std::chrono::milliseconds(3000));
    } catch (const ConnectionError& e) {
        throw KeyboardError(e.what());
    }
}

}  // namespace

// True means the global was dealt with here, false that it is not one of the two this function
// handles. g_kwin is separate from that: org_kde_plasma_shell marks KWin as seen and still returns
// false.
bool bind_kde_global(Connection& c, wl_registry* reg, uint32_t name, const char* iface,
                     uint32_t version) {
    // KWin's own globals (wlroots offers the KDE server-decoration protocol
    // too, so an org_kde_ name alone says nothing).
    for (const char* own : {"org_kde_plasma_shell", "kde_output_device_v2", "org_kde_kwin_outputdevice",
                            "org_kde_plasma_virtual_desktop_management", "org_kde_kwin_fake_input",
                            "org_kde_plasma_window_management"})
        if (std::strcmp(iface, own) == 0) g_kwin = true;
    // Below version 4 the global is claimed but not bound, so c.fake_input is not set here.
    if (std::strcmp(iface, org_kde_kwin_fake_input_interface.name) == 0) {
        // Keys came with version 4.
        if (version < 4) return true;
        c.fake_input = static_cast<org_kde_kwin_fake_input*>(
            wl_registry_bind(reg, name, &org_kde_kwin_fake_input_interface, 4));
        return true;
    }
    // A client may not bind a higher version than is offered, hence the min: an offer of 16 is
    // bound as 12, an offer of 9 as 9.
    if (std::strcmp(iface, org_kde_plasma_window_management_interface.name) == 0) {
        // Version 12 at most: the windows come by their numeric id alone.
        c.plasma_windows = static_cast<org_kde_plasma_window_management*>(wl_registry_bind(
            reg, name, &org_kde_plasma_window_management_interface, std::min(version, 12u)));
        return true;
    }
    return false;
}

void init_kde(Connection& c) {
    if (c.fake_input) {
        org_kde_kwin_fake_input_authenticate(c.fake_input, "Quindra",
                                             "Pastes dictated text into the window in front");
        // The protocol sends no answer to authenticate, so this flag says that the request was
        // made, not that it was accepted.
        g_fake_ready = true;
        // The keyboard is wanted only for its keymap, and only when there is fake input to use it.
        // Without a seat the table stays empty and letters go out by their US places.
        if (c.seat && !g_seat_keyboard) {
            g_seat_keyboard = wl_seat_get_keyboard(c.seat);
            wl_keyboard_add_listener(g_seat_keyboard, &keyboard_listener, nullptr);
        }
    }
    init_kde_windows(c);
}

bool kwin_seen() {
    return g_kwin;
}

std::string kwin_session_warning(const Pieces& p) {
    std::string w;
    // Each part begins with a space, so they join up behind the heading's colon in any
    // combination; when nothing is missing the heading is left out too.
    if (!p.fake_input)
        w += " KWin lets a program type into other windows only when its desktop entry asks for "
             "it, and it found "
             "no such entry for Quindra (quindra.desktop with "
             "X-KDE-Wayland-Interfaces=org_kde_kwin_fake_input,"
             "org_kde_plasma_window_management, whose Exec names the program that runs), so "
             "Quindra pastes only "
             "while an X11 window is in front. Reinstall Quindra's package and start Quindra "
             "again, or choose "
             "\"Plasma (X11)\" at the login screen.";
    if (!p.data_control)
        w += " KWin offers no clipboard access to other programs, so the clipboard works only "
             "through X11 windows.";
    // Told only when fake input is there, since without it the first message already says that
    // pasting is limited to X11 windows.
    if (p.fake_input && !p.plasma_windows)
        w += " KWin does not tell which program is in front, so terminals get Ctrl+V.";
    return w.empty() ? w : "Wayland session on KDE Plasma:" + w;
}

bool fake_input_ready() {
    Connection* c = Connection::get();
    return c && c->fake_input && g_fake_ready;
}

void fake_input_chord(const std::string& chord) {
    static const std::map<std::string, std::vector<std::string>> chords = {
        {"ctrl+c", {"ctrl", "c"}},
        {"ctrl+v", {"ctrl", "v"}},
        {"ctrl+z", {"ctrl", "z"}},
        {"ctrl+shift+c", {"ctrl", "shift", "c"}},
        {"ctrl+shift+v", {"ctrl", "shift", "v"}},
        {"shift+insert", {"shift", "insert"}},
    };
    auto it = chords.find(chord);
    if (it == chords.end()) throw UnknownKeyError("unknown chord '" + chord + "'");
    // Down in order, up in reverse: ctrl+shift+v gives ctrl, shift, v down, then v, shift, ctrl
    // up, so the letter is typed while both modifiers are held. These are still names; send turns
    // them into codes for the user's layout.
    std::vector<std::pair<std::string, bool>> keys;
    for (const auto& k : it->second) keys.push_back({k, true});
    for (auto k = it->second.rbegin(); k != it->second.rend(); ++k) keys.push_back({*k, false});
    send(std::move(keys));
}

void fake_input_key_up(const std::string& name) {
    send({{name, false}});
}

}  // namespace quindra::platform::wayland
