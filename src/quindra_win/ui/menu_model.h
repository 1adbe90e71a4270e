// The tray menu: described once as plain data, built once as a Qt menu on the
// UI thread, and from then on updated in place. Labels and check marks may be
// functions of live state; they are read again at every refresh and whenever
// a menu is about to show. A section is a run of entries made from a list
// (the snippets, ...): it is made again, alone, when its list changes.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

class QAction;
class QMenu;

namespace quindra {

class TrayThread;

struct MenuItem {
    enum class Kind { Action, Separator, Submenu, Section };
    Kind kind = Kind::Action;
    std::string label;                     // as shown; see menu_escape for user text
    std::function<std::string()> live_label;  // set: replaces `label` at each refresh
    bool enabled = true;
    std::function<bool()> checked;         // set: the entry is checkable
    bool radio = false;                    // one of a run of exclusive choices
    std::function<void()> on_click;        // runs on the tray thread
    std::vector<MenuItem> children;        // Submenu only
    // Action or Submenu: the icon's files without the size, e.g.
    // "<assets>/menu_record" for menu_record_16.png, _24.png and _32.png.
    std::string icon;

    // Section only: `list` names the current list (compared by identity and
    // kept while shown); `make` builds the entries for it.
    std::function<std::shared_ptr<const void>()> list;
    std::function<std::vector<MenuItem>()> make;

    static MenuItem action(std::string label, std::function<void()> on_click);
    static MenuItem live(std::function<std::string()> label, std::function<void()> on_click);
    static MenuItem disabled(std::string label);
    static MenuItem check(std::string label, std::function<bool()> checked,
                          std::function<void()> on_click);
    // One of several choices: entries made with `radio` next to each other
    // form one exclusive group and show radio marks.
    static MenuItem radio_choice(std::string label, std::function<bool()> checked,
                                 std::function<void()> on_click);
    static MenuItem separator();
    static MenuItem submenu(std::string label, std::vector<MenuItem> children);
    static MenuItem section(std::function<std::shared_ptr<const void>()> list,
                            std::function<std::vector<MenuItem>()> make);
    // The same entry with an icon (see `icon`).
    MenuItem with_icon(std::string files) &&;
};

// Qt takes "&" in a label as a mnemonic marker; user text escapes it.
std::string menu_escape(const std::string& text);

// The Qt form of a menu tree. Create, refresh and destroy it on the UI
// thread; clicks hand the entry's callback to `tray`.
class TrayMenu {
public:
    TrayMenu(std::vector<MenuItem> items, TrayThread& tray);
    ~TrayMenu();
    TrayMenu(const TrayMenu&) = delete;
    TrayMenu& operator=(const TrayMenu&) = delete;

    QMenu* qmenu() const;
    // Reads every live label and check mark again and remakes the sections
    // whose list changed. Entries outside those sections keep their objects.
    void refresh();

    struct Group;

private:
    TrayThread& tray_;
    std::unique_ptr<QMenu> menu_;
    std::unique_ptr<Group> root_;
};

}  // namespace quindra
