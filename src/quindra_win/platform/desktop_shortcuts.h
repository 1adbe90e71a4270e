// The hotkey through the desktop's own global shortcuts, where a desktop
// owns the keys and tells a program their presses and releases (KDE
// Plasma's Wayland session, through the GlobalShortcuts portal). The user
// binds the keys in the desktop's own settings; the desktop may bind others
// than those asked for, or none.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace quindra::platform {

struct DesktopShortcut {
    std::string id;                 // "dictate", "voice-command"
    std::string description;        // what the desktop's settings show: "Dictate"
    std::string preferred_trigger;  // a key the desktop may bind: "F9"
};

struct DesktopBinding {
    std::string id;
    std::string trigger;  // the desktop's words for the key bound ("F9"); empty when none is
};

struct DesktopShortcuts {
    bool offered = false;               // this desktop owns the hotkey this way
    std::vector<DesktopBinding> bound;  // when offered and registered
    std::string problem;                // when offered but not registered: why, in plain words
};

// Registers the shortcuts with the desktop, when it offers this (else returns
// offered = false at once). `on_key(id, pressed)` is called on a thread of the
// backend's own for each press and each release; `on_changed` whenever the
// user binds other keys. Waits a few seconds at most. Call once, on the main
// thread, after the toolkit's application object exists. Never throws.
DesktopShortcuts bind_desktop_shortcuts(
    const std::vector<DesktopShortcut>& shortcuts,
    std::function<void(const std::string& id, bool pressed)> on_key,
    std::function<void(const std::vector<DesktopBinding>&)> on_changed);

}  // namespace quindra::platform
