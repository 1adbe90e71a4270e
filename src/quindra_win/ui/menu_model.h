// A tray menu as plain data, built on any thread, and its Qt form, built on
// the UI thread. Check marks are functions evaluated from live state each
// time the menu is built or about to be shown.
#pragma once

#include <functional>
#include <string>
#include <vector>

class QMenu;
class QWidget;

namespace quindra {

class TrayThread;

struct MenuItem {
    enum class Kind { Action, Separator, Submenu };
    Kind kind = Kind::Action;
    std::string label;                 // as shown; see menu_escape for user text
    bool enabled = true;
    std::function<bool()> checked;     // set: the entry is checkable
    std::function<void()> on_click;    // runs on the tray thread
    std::vector<MenuItem> children;    // Submenu only

    static MenuItem action(std::string label, std::function<void()> on_click);
    static MenuItem disabled(std::string label);
    static MenuItem check(std::string label, std::function<bool()> checked,
                          std::function<void()> on_click);
    static MenuItem separator();
    static MenuItem submenu(std::string label, std::vector<MenuItem> children);
};

// Qt takes "&" in a label as a mnemonic marker; user text escapes it.
std::string menu_escape(const std::string& text);

// Builds the Qt menu. Clicks hand the entry's callback to `tray`; every
// checkable entry is refreshed whenever its menu is about to show.
QMenu* build_qmenu(const std::vector<MenuItem>& items, TrayThread& tray, QWidget* parent);

}  // namespace quindra
