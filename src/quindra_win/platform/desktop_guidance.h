// What a desktop that guards its keys needs from the user before Quindra
// works there fully: on GNOME's Wayland session no program may send keys
// until the user allows it (the RemoteDesktop portal asks), and no program
// hears the desktop's keys, so a keyboard shortcut of GNOME's own runs
// `quindra --hotkey toggle`. Elsewhere nothing of this is needed.
#pragma once

#include <functional>
#include <optional>
#include <string>

namespace quindra::platform {

enum class KeyPermission {
    NotNeeded,    // this desktop lets Quindra send keys without asking
    Asking,       // the desktop is asking the user
    Granted,
    Declined,     // the user said no
    Unavailable,  // the desktop has no way to grant it (the detail says why)
    Ended,        // granted, then ended by the desktop or the user
};

// Asks the desktop for the permission to send keys where it wants one, once
// (GNOME on Wayland: its question appears now, at every start); returns the
// state at once. `on_change` hears every later state with a detail in plain
// words where there is one, from any thread. Never throws.
KeyPermission ask_key_permission(std::function<void(KeyPermission, const std::string& detail)> on_change);

// Whether synthetic keys reach the window that has the keyboard focus now:
// false on GNOME's Wayland session while typing is not allowed and the window
// in front is not an X11 one. True elsewhere. Never throws.
bool keys_reach_focused_window();

// ---- a keyboard shortcut of the desktop's own for the hotkey ------------------
// Whether Quindra offers to add one (GNOME on Wayland, with its settings).
bool desktop_shortcut_offered();
// The shortcut's key as shown ("Ctrl+Alt+D"), once there is one that runs
// `quindra --hotkey toggle`; nullopt otherwise. Never throws.
std::optional<std::string> desktop_shortcut_key();
// The key a new shortcut would get (nullopt with `why`: none free).
std::optional<std::string> desktop_shortcut_plan(std::string* why);
// Adds it, never changing a shortcut of the user's; the key, or nullopt with `why`.
std::optional<std::string> desktop_shortcut_add(std::string* why);

// The desktop's own advice for showing tray icons, when it shows none by
// default (GNOME: the AppIndicator extension); empty elsewhere.
std::string tray_icons_advice();

}  // namespace quindra::platform
