/*
 * Sorts the foreground application into the word the cleanup request uses for its context. The
 * executable's name is fetched and lower-cased, then looked up in fixed name sets, first match
 * winning. If that says only "general", the window's edit-key style gets a second say, which
 * catches terminals hidden behind an interpreter. Failures on the way end as an empty name or
 * "general", so a dictation is not held up by a failed lookup.
 */
#include "quindra_win/ui/context.h"

#include <QString>

#include "quindra_win/platform/foreground.h"

namespace quindra {

const std::set<std::string>& CODE_APPS() {
    // Built on the first call and kept for the life of the program, so the returned reference
    // stays valid.
    static const std::set<std::string> s = {
        "cmd.exe", "code.exe", "cursor.exe", "devenv.exe", "idea64.exe", "pycharm64.exe",
        "powershell.exe", "webstorm64.exe", "sublime_text.exe", "WindowsTerminal.exe",
        // Linux editors, IDEs and terminals
        "code", "code-oss", "codium", "vscodium", "cursor", "idea", "idea.sh", "pycharm",
        "pycharm.sh", "webstorm", "webstorm.sh", "clion", "goland", "rider", "sublime_text",
        "subl", "vim", "nvim", "gvim", "emacs", "kate", "kwrite", "gedit", "zed",
        "konsole", "gnome-terminal", "gnome-terminal-server", "xterm", "uxterm", "urxvt",
        "rxvt", "alacritty", "kitty", "terminator", "tilix", "xfce4-terminal",
        "lxterminal", "mate-terminal", "qterminal", "wezterm", "wezterm-gui", "foot",
        "st", "terminology", "ptyxis", "kgx"};
    return s;
}

const std::set<std::string>& EMAIL_APPS() {
    static const std::set<std::string> s = {"outlook.exe", "thunderbird.exe", "thunderbird",
                                            "thunderbird-bin", "evolution", "geary",
                                            "kmail", "claws-mail", "mailspring"};
    return s;
}

const std::set<std::string>& SLACK_APPS() {
    static const std::set<std::string> s = {"slack.exe", "slack"};
    return s;
}

const std::set<std::string>& MESSAGING_APPS() {
    static const std::set<std::string> s = {"teams.exe", "signal.exe", "discord.exe",
                                            "telegram.exe", "teams", "teams-for-linux",
                                            "signal-desktop", "discord", "telegram-desktop",
                                            "element-desktop"};
    return s;
}

namespace {

// Goes through QString so that letters beyond ASCII are lowered too.
std::string lower(const std::string& s) {
    return QString::fromStdString(s).toLower().toStdString();
}

// Compares one by one instead of using find(), because entries may contain capitals:
// "WindowsTerminal.exe" has to match "windowsterminal.exe". The name passed in must already be
// lower-cased.
bool holds(const std::set<std::string>& set, const std::string& name) {
    for (const auto& m : set)
        if (lower(m) == name) return true;
    return false;
}

}  // namespace

std::string _get_foreground_exe() {
    try {
        return lower(platform::foreground_executable());
    } catch (...) {
        return "";
    }
}

// Matches whole names: "Code.exe" gives "code", but a name such as "code2.exe" gives "general".
std::string _classify_exe(const std::string& exe) {
    std::string name = lower(exe);
    if (name.empty()) return "general";
    if (holds(CODE_APPS(), name)) return "code";
    if (holds(EMAIL_APPS(), name)) return "email";
    if (holds(SLACK_APPS(), name)) return "slack";
    // Messaging apps share the "slack" context; there is no separate value for them.
    if (holds(MESSAGING_APPS(), name)) return "slack";
    return "general";
}

std::string get_cleanup_context() {
    try {
        std::string context = _classify_exe(_get_foreground_exe());
        // A terminal that runs under an interpreter (terminator, guake) is
        // known by its window class alone: it is a terminal all the same.
        if (context == "general" &&
            platform::foreground_edit_keys().style != platform::EditKeys::Style::Standard)
            return "code";
        return context;
    } catch (...) {
        return "general";
    }
}

}  // namespace quindra
