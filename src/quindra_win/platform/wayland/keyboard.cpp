// Synthetic keys on wlroots: one zwp_virtual_keyboard_v1 made when the
// connection is, for the whole session (a keyboard made per chord loses its
// first key on wlroots), with a keymap of its own compiled by xkbcommon. The
// compositor hands that keymap to the window that receives our keys, so a
// chord means the same whatever layout the user types with; modifiers are
// per device on wlroots, so a Shift the user holds never joins our Ctrl+V.
#include <linux/input-event-codes.h>
#include <sys/mman.h>
#include <unistd.h>
#include <xkbcommon/xkbcommon.h>

#include <chrono>
#include <cstring>
#include <map>
#include <vector>

#include "quindra_win/platform/keyboard.h"
#include "quindra_win/platform/wayland/connection.h"
#include "quindra_win/platform/wayland/wayland.h"
#include "virtual-keyboard-unstable-v1-client.h"

namespace quindra::platform::wayland {

namespace {

// Our keys by name (the hook's names), as evdev codes.
const std::map<std::string, uint32_t>& key_codes() {
    static const std::map<std::string, uint32_t> m = [] {
        std::map<std::string, uint32_t> k = {
            {"ctrl", KEY_LEFTCTRL},       {"right ctrl", KEY_RIGHTCTRL}, {"shift", KEY_LEFTSHIFT},
            {"right shift", KEY_RIGHTSHIFT}, {"alt", KEY_LEFTALT},     {"right alt", KEY_RIGHTALT},
            {"left windows", KEY_LEFTMETA}, {"right windows", KEY_RIGHTMETA}, {"insert", KEY_INSERT},
            {"enter", KEY_ENTER},         {"esc", KEY_ESC},              {"space", KEY_SPACE},
            {"tab", KEY_TAB},             {"backspace", KEY_BACKSPACE},  {"delete", KEY_DELETE},
        };
        const uint32_t fkeys[] = {KEY_F1, KEY_F2, KEY_F3, KEY_F4,  KEY_F5,  KEY_F6,
                                  KEY_F7, KEY_F8, KEY_F9, KEY_F10, KEY_F11, KEY_F12};
        for (int i = 0; i < 12; ++i) k["f" + std::to_string(i + 1)] = fkeys[i];
        const char* row1 = "qwertyuiop";
        const char* row2 = "asdfghjkl";
        const char* row3 = "zxcvbnm";
        for (int i = 0; row1[i]; ++i) k[std::string(1, row1[i])] = KEY_Q + i;
        for (int i = 0; row2[i]; ++i) k[std::string(1, row2[i])] = KEY_A + i;
        for (int i = 0; row3[i]; ++i) k[std::string(1, row3[i])] = KEY_Z + i;
        return k;
    }();
    return m;
}

struct Keyboard {
    zwp_virtual_keyboard_v1* device = nullptr;
    xkb_keymap* keymap = nullptr;
    // Modifier bits of our keymap, and those our device holds now.
    uint32_t ctrl = 0, shift = 0, alt = 0, super = 0;
    uint32_t depressed = 0;
};
Keyboard g_kb;  // the connection thread's

uint32_t now_ms() {
    using namespace std::chrono;
    return static_cast<uint32_t>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

uint32_t modifier_bit(uint32_t code) {
    switch (code) {
        case KEY_LEFTCTRL:
        case KEY_RIGHTCTRL: return g_kb.ctrl;
        case KEY_LEFTSHIFT:
        case KEY_RIGHTSHIFT: return g_kb.shift;
        case KEY_LEFTALT:
        case KEY_RIGHTALT: return g_kb.alt;
        case KEY_LEFTMETA:
        case KEY_RIGHTMETA: return g_kb.super;
        default: return 0;
    }
}

// One key event of our device and, for a modifier, its new modifier state.
void key(uint32_t code, bool down) {
    zwp_virtual_keyboard_v1_key(g_kb.device, now_ms(), code,
                                down ? WL_KEYBOARD_KEY_STATE_PRESSED : WL_KEYBOARD_KEY_STATE_RELEASED);
    if (uint32_t bit = modifier_bit(code)) {
        if (down)
            g_kb.depressed |= bit;
        else
            g_kb.depressed &= ~bit;
        zwp_virtual_keyboard_v1_modifiers(g_kb.device, g_kb.depressed, 0, 0, 0);
    }
}

uint32_t code_of(const std::string& name) {
    auto it = key_codes().find(name);
    if (it == key_codes().end()) throw UnknownKeyError("no key named '" + name + "'");
    return it->second;
}

// Sends `codes` on the thread and returns once the compositor has passed them on.
void send_keys(std::vector<std::pair<uint32_t, bool>> codes) {
    Connection* c = Connection::get();
    if (!c) throw KeyboardError("no Wayland compositor");
    try {
        c->call<bool>(
            [c, codes = std::move(codes)](std::shared_ptr<std::promise<bool>> p) {
                if (!g_kb.device) throw KeyboardError("the compositor offers no virtual keyboard");
                for (auto [code, down] : codes) key(code, down);
                c->sync([p] { p->set_value(true); });
            },
            std::chrono::milliseconds(3000));
    } catch (const ConnectionError& e) {
        throw KeyboardError(e.what());
    }
}

}  // namespace

void init_keyboard(Connection& c) {
    if (!c.keyboard_manager || !c.seat) return;
    xkb_context* ctx = xkb_context_new(XKB_CONTEXT_NO_ENVIRONMENT_NAMES);
    if (!ctx) return;
    // A plain US keymap: the letters of our chords sit where evdev says.
    xkb_rule_names names{"evdev", "pc105", "us", "", ""};
    xkb_keymap* km = xkb_keymap_new_from_names(ctx, &names, XKB_KEYMAP_COMPILE_NO_FLAGS);
    xkb_context_unref(ctx);
    if (!km) return;
    char* text = xkb_keymap_get_as_string(km, XKB_KEYMAP_FORMAT_TEXT_V1);
    if (!text) {
        xkb_keymap_unref(km);
        return;
    }
    const size_t size = std::strlen(text) + 1;
    int fd = memfd_create("quindra-keymap", MFD_CLOEXEC);
    bool ok = fd >= 0 && ftruncate(fd, static_cast<off_t>(size)) == 0;
    if (ok) {
        void* map = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        ok = map != MAP_FAILED;
        if (ok) {
            std::memcpy(map, text, size);
            munmap(map, size);
        }
    }
    std::free(text);
    if (!ok) {
        if (fd >= 0) close(fd);
        xkb_keymap_unref(km);
        return;
    }
    g_kb.keymap = km;
    auto bit = [&](const char* mod) {
        xkb_mod_index_t i = xkb_keymap_mod_get_index(km, mod);
        return i == XKB_MOD_INVALID ? 0u : (1u << i);
    };
    g_kb.ctrl = bit(XKB_MOD_NAME_CTRL);
    g_kb.shift = bit(XKB_MOD_NAME_SHIFT);
    g_kb.alt = bit(XKB_MOD_NAME_ALT);
    g_kb.super = bit(XKB_MOD_NAME_LOGO);
    g_kb.device = zwp_virtual_keyboard_manager_v1_create_virtual_keyboard(c.keyboard_manager, c.seat);
    zwp_virtual_keyboard_v1_keymap(g_kb.device, WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1, fd, static_cast<uint32_t>(size));
    close(fd);
    // The keymap is in place before any key of ours.
    wl_display_roundtrip(c.display);
}

bool keyboard_ready() { return g_kb.device != nullptr; }

bool knows_key(const std::string& name) { return key_codes().count(name) > 0; }

void send_key_up(const std::string& name) { send_keys({{code_of(name), false}}); }

void send_chord(const std::string& chord) {
    struct Chord {
        const char* name;
        std::vector<uint32_t> modifiers;
        uint32_t key;
    };
    static const Chord chords[] = {
        {"ctrl+c", {KEY_LEFTCTRL}, KEY_C},
        {"ctrl+v", {KEY_LEFTCTRL}, KEY_V},
        {"ctrl+z", {KEY_LEFTCTRL}, KEY_Z},
        {"ctrl+shift+c", {KEY_LEFTCTRL, KEY_LEFTSHIFT}, KEY_C},
        {"ctrl+shift+v", {KEY_LEFTCTRL, KEY_LEFTSHIFT}, KEY_V},
        {"shift+insert", {KEY_LEFTSHIFT}, KEY_INSERT},
    };
    const Chord* c = nullptr;
    for (const auto& k : chords)
        if (chord == k.name) c = &k;
    if (!c) throw UnknownKeyError("unknown chord '" + chord + "'");
    std::vector<std::pair<uint32_t, bool>> codes;
    for (uint32_t m : c->modifiers) codes.push_back({m, true});
    codes.push_back({c->key, true});
    codes.push_back({c->key, false});
    for (auto it = c->modifiers.rbegin(); it != c->modifiers.rend(); ++it) codes.push_back({*it, false});
    send_keys(std::move(codes));
}

}  // namespace quindra::platform::wayland
