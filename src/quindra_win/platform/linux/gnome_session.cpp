// GNOME on Wayland: the permission to type (the RemoteDesktop portal), the
// custom keyboard shortcut for the hotkey and the tray advice, behind
// platform/desktop_guidance.h.
#include "quindra_win/platform/linux/gnome_session.h"

#include <cstdlib>
#include <string>

#include "quindra_win/platform/desktop_guidance.h"
#include "quindra_win/platform/wayland/gnome.h"
#include "quindra_win/platform/wayland/wayland.h"
#include "quindra_win/platform/x11/x11.h"

namespace quindra::platform {

namespace linux_desktop {

// Puts the typing permission and the shortcut offer behind one test of the session,
// gnome_wayland(). permission_of() translates the portal's states, both for the immediate answer
// and for later callbacks. Standard exceptions from asking for permission and from the shortcut
// calls end here and become Unavailable, false, nullopt or a text in why.
bool gnome_wayland() {
    // The static keeps the first answer, so a first call made while wayland::connected() is false
    // fixes false for the whole run.
    static const bool yes = [] {
        const char* w = std::getenv("WAYLAND_DISPLAY");
        if (!w || !*w || !gnome::desktop_is_gnome() || !wayland::connected()) return false;
        return !wayland::pieces().virtual_keyboard;
    }();
    return yes;
}

bool gnome_typing_granted() { return gnome_wayland() && gnome::typing() == gnome::Typing::Granted; }

}  // namespace linux_desktop

namespace {

KeyPermission permission_of(gnome::Typing t) {
    switch (t) {
        case gnome::Typing::NotAsked:
        // NotAsked shares this answer, so callers have no separate state for a request that has
        // not started.
        case gnome::Typing::Asking: return KeyPermission::Asking;
        case gnome::Typing::Granted: return KeyPermission::Granted;
        case gnome::Typing::Declined: return KeyPermission::Declined;
        case gnome::Typing::Unavailable: return KeyPermission::Unavailable;
        case gnome::Typing::Ended: return KeyPermission::Ended;
    }
    return KeyPermission::Unavailable;
}

bool x_window_in_front() {
    if (const char* d = std::getenv("DISPLAY"); !d || !*d) return false;
    try {
        // A focus of 0 counts as no X window in front, and so does a failed query.
        return x11::focused_window() != 0;
    } catch (...) {
        return false;
    }
}

}  // namespace

KeyPermission ask_key_permission(std::function<void(KeyPermission, const std::string&)> on_change) {
    if (!linux_desktop::gnome_wayland()) return KeyPermission::NotNeeded;
    try {
        // The lambda holds its own copy of on_change, so it stays valid when the answer comes
        // after this function has returned. The problem text is read at that moment, not now.
        gnome::ask_typing([on_change](gnome::Typing t) {
            if (on_change) on_change(permission_of(t), gnome::typing_problem());
        });
    } catch (...) {
        return KeyPermission::Unavailable;
    }
    // The state right after asking; later changes reach the caller through on_change.
    return permission_of(gnome::typing());
}

bool keys_reach_focused_window() {
    if (!linux_desktop::gnome_wayland()) return true;
    if (gnome::typing() == gnome::Typing::Granted) return true;
    // XTest's keys reach X11 windows (XWayland's) only.
    return x_window_in_front();
}

bool desktop_shortcut_offered() {
    try {
        return linux_desktop::gnome_wayland() && gnome::shortcut_settings_available();
    } catch (...) {
        return false;
    }
}

std::optional<std::string> desktop_shortcut_key() {
    // nullopt covers three cases the caller cannot tell apart: not offered, no shortcut found and
    // a failed lookup.
    if (!desktop_shortcut_offered()) return std::nullopt;
    try {
        if (auto s = gnome::find_shortcut()) return s->label;
    } catch (...) {
    }
    return std::nullopt;
}

std::optional<std::string> desktop_shortcut_plan(std::string* why) {
    try {
        if (auto s = gnome::plan_shortcut(why)) return s->label;
    } catch (const std::exception& e) {
        if (why) *why = e.what();
    }
    return std::nullopt;
}

std::optional<std::string> desktop_shortcut_add(std::string* why) {
    try {
        if (auto s = gnome::add_shortcut(why)) return s->label;
    } catch (const std::exception& e) {
        if (why) *why = e.what();
    }
    return std::nullopt;
}

std::string tray_icons_advice() {
    // Tests the desktop's name only, not gnome_wayland(), so GNOME on X11 gets the advice too.
    if (!gnome::desktop_is_gnome()) return "";
    return "GNOME shows tray icons with its AppIndicator extension: install gnome-shell-extension-appindicator, "
           "then turn on AppIndicator and KStatusNotifierItem Support in the Extensions app and start Quindra again.";
}

}  // namespace quindra::platform
