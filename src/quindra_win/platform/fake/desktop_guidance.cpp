// The unit tests' desktop asks nothing before keys and has no shortcuts of
// its own; keys_reach_focused_window follows the fake keyboard's switch.
#include "quindra_win/platform/desktop_guidance.h"

#include <mutex>

#include "quindra_win/platform/fake/keyboard_fake.h"

namespace quindra::platform {

KeyPermission ask_key_permission(std::function<void(KeyPermission, const std::string&)>) {
    return KeyPermission::NotNeeded;
}
bool keys_reach_focused_window() {
    std::lock_guard lock(fake::keyboard().mutex);
    return fake::keyboard().keys_reach_focus;
}
bool desktop_shortcut_offered() { return false; }
std::optional<std::string> desktop_shortcut_key() { return std::nullopt; }
std::optional<std::string> desktop_shortcut_plan(std::string* why) {
    if (why) *why = "no desktop shortcuts here";
    return std::nullopt;
}
std::optional<std::string> desktop_shortcut_add(std::string* why) { return desktop_shortcut_plan(why); }
std::string tray_icons_advice() { return ""; }

}  // namespace quindra::platform
