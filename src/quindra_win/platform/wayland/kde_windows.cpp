// The window in front on KWin: org_kde_plasma_window_management (granted,
// like fake input, to the programs KWin's desktop entries name), whose
// windows tell their process id, their app id (an X window's class) and
// whether they are active.
#include <cctype>
#include <map>

#include "plasma-window-management-client.h"
#include "quindra_win/platform/wayland/connection.h"
#include "quindra_win/platform/wayland/kde.h"
#include "quindra_win/platform/wayland/wayland.h"

namespace quindra::platform::wayland {

namespace {

// Keeps a table of KWin's windows, fed by Wayland events, and answers which one is active.
// init_kde_windows hooks up the manager; on_window adds an entry for each window announced, the
// window's own events fill it in, and on_unmapped takes it out. kde_focused_window looks the table
// up through Connection::call, on the thread that runs the handlers, so g_windows needs no lock.
struct PlasmaWindow {
    std::string app_id;
    long pid = 0;
    bool active = false;
};
// The key is the window's proxy, and kde_focused_window also hands out its address as the window's
// identity.
std::map<org_kde_plasma_window*, PlasmaWindow> g_windows;  // the connection thread's

// The cast to unsigned char matters: std::tolower is undefined for negative values, which bytes
// above 127 are where char is signed.
std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

void on_title(void*, org_kde_plasma_window*, const char*) {}
void on_app_id(void*, org_kde_plasma_window* w, const char* id) {
    g_windows[w].app_id = id ? id : "";
}
// The flags hold the whole state, so an event without the active bit also clears it for the window
// that lost the focus.
void on_state(void*, org_kde_plasma_window* w, uint32_t flags) {
    g_windows[w].active = (flags & ORG_KDE_PLASMA_WINDOW_MANAGEMENT_STATE_ACTIVE) != 0;
}
void on_desktop(void*, org_kde_plasma_window*, int32_t) {}
void on_icon_name(void*, org_kde_plasma_window*, const char*) {}
// The entry must go with the proxy: a later window could get the same address and would inherit
// the old data.
void on_unmapped(void*, org_kde_plasma_window* w) {
    g_windows.erase(w);
    org_kde_plasma_window_destroy(w);
}
void on_initial_state(void*, org_kde_plasma_window*) {}
void on_parent(void*, org_kde_plasma_window*, org_kde_plasma_window*) {}
void on_geometry(void*, org_kde_plasma_window*, int32_t, int32_t, uint32_t, uint32_t) {}
void on_icon(void*, org_kde_plasma_window*) {}
void on_pid(void*, org_kde_plasma_window* w, uint32_t pid) {
    g_windows[w].pid = static_cast<long>(pid);
}
void on_string(void*, org_kde_plasma_window*, const char*) {}
void on_menu(void*, org_kde_plasma_window*, const char*, const char*) {}
// The order is that of the protocol's events, and each needs a handler even if it does nothing:
// libwayland aborts on an event whose slot is null.
const org_kde_plasma_window_listener window_listener = {
    on_title,         on_app_id, on_state,    on_desktop, on_icon_name, on_unmapped,
    on_initial_state, on_parent, on_geometry, on_icon,    on_pid,       on_string,
    on_string,        on_menu,   on_string,   on_string,  on_string};

void on_show_desktop(void*, org_kde_plasma_window_management*, uint32_t) {}
void on_window(void*, org_kde_plasma_window_management* m, uint32_t id) {
    org_kde_plasma_window* w = org_kde_plasma_window_management_get_window(m, id);
    // Inserts an empty entry, so the window is listed before its first event; until then it counts
    // as inactive with pid 0.
    g_windows[w];
    org_kde_plasma_window_add_listener(w, &window_listener, nullptr);
}
void on_stacking(void*, org_kde_plasma_window_management*, wl_array*) {}
void on_stacking_uuid(void*, org_kde_plasma_window_management*, const char*) {}
void on_window_uuid(void*, org_kde_plasma_window_management*, uint32_t, const char*) {}
const org_kde_plasma_window_management_listener manager_listener = {
    on_show_desktop, on_window, on_stacking, on_stacking_uuid, on_window_uuid};

}  // namespace

void init_kde_windows(Connection& c) {
    if (c.plasma_windows)
        org_kde_plasma_window_management_add_listener(c.plasma_windows, &manager_listener, nullptr);
}

// An empty optional means that KWin could not be asked or did not answer within a second; a
// default Focused means that it was asked and no window is active.
std::optional<Focused> kde_focused_window() {
    Connection* c = Connection::get();
    if (!c || !c->plasma_windows) return std::nullopt;
    try {
        return c->call<std::optional<Focused>>(
            [](auto p) {
                for (const auto& [w, info] : g_windows)
                    if (info.active) {
                        Focused f;
                        f.pid = info.pid;
                        // In lower case, so callers can compare without regard to case: "Firefox"
                        // gives "firefox".
                        f.app_id = lower(info.app_id);
                        f.window = reinterpret_cast<std::uintptr_t>(w);
                        p->set_value(f);
                        return;
                    }
                p->set_value(Focused{});
            },
            std::chrono::milliseconds(1000));
    } catch (...) {
        return std::nullopt;
    }
}

}  // namespace quindra::platform::wayland
