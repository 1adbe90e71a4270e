// Windows lets a program of the user's send keys without asking, and
// Quindra's own hook hears the hotkey: nothing of the desktop is needed.
#include "quindra_win/platform/desktop_guidance.h"

namespace quindra::platform {

KeyPermission ask_key_permission(std::function<void(KeyPermission, const std::string&)>) {
    return KeyPermission::NotNeeded;
}
bool keys_reach_focused_window() { return true; }
bool desktop_shortcut_offered() { return false; }
std::optional<std::string> desktop_shortcut_key() { return std::nullopt; }
std::optional<std::string> desktop_shortcut_plan(std::string* why) {
    if (why) *why = "Windows has no desktop shortcuts for Quindra";
    return std::nullopt;
}
std::optional<std::string> desktop_shortcut_add(std::string* why) { return desktop_shortcut_plan(why); }
std::string tray_icons_advice() { return ""; }

}  // namespace quindra::platform
