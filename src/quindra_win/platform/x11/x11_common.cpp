/*
 * Translates between X keycodes, key names and set-1 scan codes, and opens display connections
 * whose errors are recorded. The first name lookup reads the whole keyboard mapping through the
 * caller's display into one process-wide table, and later lookups in either direction are answered
 * from it until it is marked stale. One mutex covers both lookup and rebuild. Error codes are kept
 * per thread instead, and the handlers that record them are installed by the first open_display
 * call.
 */
#include "quindra_win/platform/x11/x11_common.h"

#include <X11/XKBlib.h>
#include <X11/keysym.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <mutex>

#include "quindra_win/platform/system.h"

namespace quindra::platform::x11 {

namespace {

// Xlib buffers requests and reports their errors later, so a caller that wants the verdict on one
// request has to XSync before take_error.
thread_local int t_last_error = 0;

int on_x_error(Display*, XErrorEvent* e) {
    // A zero code is stored as 1, because 0 is what take_error returns for no error.
    t_last_error = e->error_code ? e->error_code : 1;
    return 0;
}

std::once_flag g_error_handler_once;

// The X server went away under one of our connections: Xlib's own handler
// would call exit() while other threads run; the desktop's handler ends the
// process instead (it never returns).
int on_x_io_error(Display*) {
    desktop_lost();
    return 0;
}

// evdev code -> set-1 code for the keys whose code is not the evdev code itself.
int evdev_to_set1(int ev) {
    if (ev >= 1 && ev <= 88) return ev;  // the main block, keypad, F1-F12: identical
    switch (ev) {
        case 96: return 0x11C;   // keypad enter
        case 97: return 0x11D;   // right ctrl
        case 98: return 0x135;   // keypad /
        case 99: return 0x137;   // print screen
        case 100: return 0x138;  // right alt
        case 102: return 0x147;  // home
        case 103: return 0x148;  // up
        case 104: return 0x149;  // page up
        case 105: return 0x14B;  // left
        case 106: return 0x14D;  // right
        case 107: return 0x14F;  // end
        case 108: return 0x150;  // down
        case 109: return 0x151;  // page down
        case 110: return 0x152;  // insert
        case 111: return 0x153;  // delete
        // Pause has no 0x100 mark and shares 0x45 with evdev 69 (Num Lock) from the identical
        // range above, so the scan code alone cannot tell these two keys apart.
        case 119: return 0x45;   // pause
        case 125: return 0x15B;  // left windows
        case 126: return 0x15C;  // right windows
        case 127: return 0x15D;  // menu
        default: return 0;
    }
}

std::optional<std::string> name_of_keysym(KeySym ks) {
    if (ks == NoSymbol) return std::nullopt;
    // The function key keysyms are consecutive: XK_F6 - XK_F1 + 1 gives "f6". F13 and up miss this
    // range and get their names from the fallback below.
    if (ks >= XK_F1 && ks <= XK_F12) return "f" + std::to_string(ks - XK_F1 + 1);
    static const std::map<KeySym, const char*> names = {
        {XK_Control_L, "ctrl"},
        {XK_Control_R, "right ctrl"},
        {XK_Alt_L, "alt"},
        {XK_Alt_R, "right alt"},
        {XK_ISO_Level3_Shift, "right alt"},
        {XK_Mode_switch, "right alt"},
        {XK_Shift_L, "shift"},
        {XK_Shift_R, "right shift"},
        {XK_Super_L, "left windows"},
        {XK_Super_R, "right windows"},
        {XK_Meta_L, "alt"},
        {XK_Meta_R, "right alt"},
        {XK_Return, "enter"},
        {XK_KP_Enter, "enter"},
        {XK_Escape, "esc"},
        {XK_BackSpace, "backspace"},
        {XK_Tab, "tab"},
        {XK_ISO_Left_Tab, "tab"},
        {XK_space, "space"},
        {XK_Caps_Lock, "caps lock"},
        {XK_Num_Lock, "num lock"},
        {XK_Scroll_Lock, "scroll lock"},
        {XK_Delete, "delete"},
        {XK_Insert, "insert"},
        {XK_Home, "home"},
        {XK_End, "end"},
        {XK_Prior, "page up"},
        {XK_Next, "page down"},
        {XK_Left, "left"},
        {XK_Right, "right"},
        {XK_Up, "up"},
        {XK_Down, "down"},
        {XK_Print, "print screen"},
        {XK_Pause, "pause"},
        {XK_Menu, "menu"},
    };
    auto it = names.find(ks);
    if (it != names.end()) return std::string(it->second);
    const char* s = XKeysymToString(ks);
    if (!s) return std::nullopt;
    // Xlib owns the returned string, so the edits are made on a copy. A keysym outside the map,
    // such as KP_Add, becomes "kp add".
    std::string out = s;
    for (char& c : out) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (c == '_') c = ' ';
    }
    return out;
}

struct KeyTable {
    bool built = false;
    std::map<int, std::optional<std::string>> by_code;
    std::map<std::string, std::vector<int>> by_name;
};

std::mutex g_table_mutex;
KeyTable g_table;

// Call with g_table_mutex held. The new table is filled locally and moved in at the end, so an
// exception on the way leaves the old one in place.
void build(Display* d) {
    KeyTable t;
    int lo = 0, hi = 0;
    XDisplayKeycodes(d, &lo, &hi);
    for (int kc = lo; kc <= hi; ++kc) {
        // Group 0, level 0 is the unshifted symbol of the first layout, so names depend neither on
        // held modifiers nor on the layout group active at the time.
        auto name = name_of_keysym(XkbKeycodeToKeysym(d, static_cast<KeyCode>(kc), 0, 0));
        t.by_code[kc] = name;
        if (name) t.by_name[*name].push_back(kc);
    }
    // Codes were added in ascending order and the stable sort keeps that order among equals,
    // moving only those without a scan code to the back. If 109 (evdev 101, no scan code) and 110
    // (evdev 102, 0x147) share a name, 110 comes first.
    for (auto& [name, codes] : t.by_name)
        std::stable_sort(codes.begin(), codes.end(), [](int a, int b) {
            return (scan_code(a) != 0) > (scan_code(b) != 0);
        });
    t.built = true;
    g_table = std::move(t);
}

}  // namespace

Display* open_display() {
    std::call_once(g_error_handler_once, [] {
        // XInitThreads has to run before other Xlib calls, and the handlers are process-wide, so
        // all three are set up once, ahead of the first connection.
        XInitThreads();
        XSetErrorHandler(on_x_error);
        XSetIOErrorHandler(on_x_io_error);
    });
    return XOpenDisplay(nullptr);
}

int take_error() {
    int e = t_last_error;
    t_last_error = 0;
    return e;
}

// X keycodes are evdev codes plus 8: keycode 36 is evdev 28, scan code 0x1C. Keycodes below 8 give
// 0.
int scan_code(int keycode) { return keycode >= 8 ? evdev_to_set1(keycode - 8) : 0; }

std::optional<std::string> key_name(Display* d, int keycode) {
    std::lock_guard lock(g_table_mutex);
    if (!g_table.built) build(d);
    auto it = g_table.by_code.find(keycode);
    return it == g_table.by_code.end() ? std::nullopt : it->second;
}

std::vector<int> keycodes_for(Display* d, const std::string& name, bool either_shift) {
    std::lock_guard lock(g_table_mutex);
    if (!g_table.built) build(d);
    std::vector<int> out;
    auto add = [&](const std::string& n) {
        auto it = g_table.by_name.find(n);
        if (it != g_table.by_name.end()) out.insert(out.end(), it->second.begin(), it->second.end());
    };
    add(name);
    // Appended after the left key's codes, so the left Shift stays the preferred one whenever the
    // mapping has it.
    if (either_shift && name == "shift") add("right shift");
    return out;
}

void invalidate_key_table() {
    std::lock_guard lock(g_table_mutex);
    // Clearing the flag is enough and needs no display: the next lookup rebuilds the table through
    // its own caller's connection.
    g_table.built = false;
}

}  // namespace quindra::platform::x11
