// The hotkey where the desktop owns the keys (KDE Plasma on Wayland): two
// shortcuts, "Dictate" and "Voice command", registered with the desktop at
// start-up. Their presses and releases drive a recording as the outside
// hotkey does (hold to talk); the user binds other keys in the desktop's own
// settings, and the menu and tooltip name the keys the desktop bound.
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "quindra_win/platform/desktop_shortcuts.h"
#include "quindra_win/ui/notifications.h"
#include "quindra_win/ui/startup.h"
#include "quindra_win/ui/tray.h"
#include "quindra_win/utils/log.h"

namespace quindra {

namespace {

const char* const DICTATE_ID = "dictate";
const char* const COMMAND_ID = "voice-command";

// The key the desktop is asked for: a function-key hotkey itself; for a
// modifier hotkey (Right Ctrl, Right Alt), which no desktop shortcut can be
// alone, F9.
std::string preferred_key(const std::string& hotkey) {
    if (hotkey.size() >= 2 && hotkey[0] == 'f') return "F" + hotkey.substr(1);
    return "F9";
}

std::string or_none(const std::string& key) {
    return key.empty() ? "(no key)" : key;
}

}  // namespace

QuindraApp::DesktopKeys QuindraApp::desktop_keys() const {
    std::lock_guard lock(mutex_);
    return desktop_keys_;
}

void QuindraApp::_set_desktop_keys(const std::vector<platform::DesktopBinding>& bound) {
    {
        std::lock_guard lock(mutex_);
        desktop_keys_.active = true;
        desktop_keys_mark_ = std::make_shared<int>(0);
        for (const auto& b : bound) {
            if (b.id == DICTATE_ID) desktop_keys_.dictate = b.trigger;
            if (b.id == COMMAND_ID) desktop_keys_.command = b.trigger;
        }
    }
    if (!rec_.active.load()) set_recording_text(idle_text());
    _rebuild_menu();  // the tooltip too
}

std::string QuindraApp::voice_command_label() const {
    const DesktopKeys k = desktop_keys();
    if (!k.active) return "Voice Command (Shift+Hotkey)";
    return "Voice Command (" + (k.command.empty() ? std::string("no key bound") : k.command) + ")";
}

MenuItem QuindraApp::voice_command_entry() {
    MenuItem m = MenuItem::disabled(voice_command_label());
    m.live_label = [this] { return voice_command_label(); };
    return m;
}

std::shared_ptr<const void> QuindraApp::desktop_keys_mark() const {
    std::lock_guard lock(mutex_);
    return desktop_keys_mark_;
}

std::vector<MenuItem> QuindraApp::desktop_keys_menu() const {
    const DesktopKeys k = desktop_keys();
    return {MenuItem::disabled("Dictate: " + or_none(k.dictate)),
            MenuItem::disabled("Voice Command: " + or_none(k.command)),
            MenuItem::disabled("Change in System Settings \u203a Shortcuts")};
}

void QuindraApp::start_desktop_shortcuts() {
    const std::string hotkey = current_hotkey();
    const std::string key = preferred_key(hotkey);
    platform::DesktopShortcuts s = platform::bind_desktop_shortcuts(
        {{DICTATE_ID, "Dictate", key}, {COMMAND_ID, "Voice command", "SHIFT+" + key}},
        [this, held = std::make_shared<std::set<std::string>>()](const std::string& id, bool pressed) {
            if (id != DICTATE_ID && id != COMMAND_ID) return;
            // Calls come one at a time, on the portal's thread. A key held
            // down may be told again as it repeats: only its first press
            // counts (a second one would end the recording), and a release
            // counts once.
            if (pressed ? !held->insert(id).second : held->erase(id) == 0) return;
            hotkey_from_outside(pressed ? OutsideHotkey::Press : OutsideHotkey::Release, id == COMMAND_ID);
        },
        [this](const std::vector<platform::DesktopBinding>& bound) {
            _set_desktop_keys(bound);
            const DesktopKeys k = desktop_keys();
            log_line("[Hotkey] The desktop's shortcuts changed: Dictate " + or_none(k.dictate) +
                     ", Voice command " + or_none(k.command));
        });
    if (!s.offered) return;
    if (!s.problem.empty()) {
        const std::string text =
            "Quindra could not register its shortcuts with the desktop (" + s.problem +
            "), so it hears its hotkey only while an X11 window is in front. Start Quindra "
            "again, or choose \"Plasma (X11)\" at the login screen.";
        log_line("[Hotkey] " + text);
        terminal_line(text);
        notify(SESSION_WARNING_TITLE, text);
        return;
    }
    _set_desktop_keys(s.bound);
    const DesktopKeys k = desktop_keys();
    log_line("[Hotkey] Desktop shortcuts: Dictate " + or_none(k.dictate) + ", Voice command " +
             or_none(k.command));
    std::string text;
    if (k.dictate.empty()) {
        text =
            "Plasma bound no key to Quindra's Dictate shortcut. Set one in System Settings \u203a "
            "Shortcuts "
            "\u203a quindra.";
    } else {
        text = "Hold " + k.dictate + " to dictate";
        if (!k.command.empty()) text += ", " + k.command + " for a voice command";
        text += ".";
        if (!_hotkey_is_toggle(hotkey))
            text += " " + _hotkey_label(hotkey) + " alone cannot be a Plasma shortcut, so " +
                    k.dictate + " was bound.";
        text += " Change in System Settings \u203a Shortcuts.";
    }
    log_line("[Hotkey] " + text);
    notify("Quindra Hotkey", text);
}

}  // namespace quindra
