#include "quindra_win/platform/linux/terminals.h"

#include <set>

namespace quindra::platform {

namespace {

// Terminal emulators, by executable name, WM_CLASS (instance or class name)
// and Wayland app_id, lower-cased. Some run under an interpreter
// (terminator, guake), so the class or app_id is the surer sign; VTE-based
// ones in gnome-terminal's manner run as a server process.
const std::set<std::string>& terminal_names() {
    static const std::set<std::string> s = {
        "gnome-terminal", "gnome-terminal-server", "org.gnome.terminal", "konsole", "org.kde.konsole",
        "xfce4-terminal", "mate-terminal", "lxterminal", "tilix", "com.gexperts.tilix", "terminator", "kitty",
        "alacritty", "wezterm", "wezterm-gui", "org.wezfurlong.wezterm", "foot", "footclient", "st",
        "st-256color", "stterm", "qterminal", "terminology", "sakura", "guake", "tilda", "kgx",
        "org.gnome.console", "ptyxis", "org.gnome.ptyxis", "cool-retro-term", "deepin-terminal",
        "lxqt-terminal", "roxterm", "terminal", "x-terminal-emulator", "contour", "rio", "ghostty",
        "com.mitchellh.ghostty", "blackbox", "com.raggesilver.blackbox", "yakuake", "org.kde.yakuake"};
    return s;
}
// xterm and the rxvt family paste PRIMARY with Shift+Insert and have no key
// for CLIPBOARD.
const std::set<std::string>& primary_terminal_names() {
    static const std::set<std::string> s = {"xterm", "uxterm", "koi8rxterm", "lxterm", "urxvt", "urxvtd",
                                            "urxvtc", "rxvt", "rxvt-unicode", "urxvt-unicode"};
    return s;
}

}  // namespace

EditKeys edit_keys_for(const std::vector<std::string>& names) {
    for (const auto& n : names)
        if (primary_terminal_names().count(n)) return {EditKeys::Style::PrimaryTerminal, n};
    for (const auto& n : names)
        if (terminal_names().count(n)) return {EditKeys::Style::Terminal, n};
    return {};
}

}  // namespace quindra::platform
