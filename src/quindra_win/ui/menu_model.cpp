/*
 * Turns a tree of MenuItem descriptions into a live Qt menu and keeps it current in place. The
 * factories build plain structs; fill walks them, creates the Qt entries and records in a Group
 * what a later refresh must update or remove. refresh_group rereads live labels and marks, and
 * remakes a section only when its list pointer differs, putting the new entries before a
 * remembered anchor. Opening a menu refreshes that level alone, while TrayMenu::refresh descends
 * into submenus. Clicks leave the UI thread through TrayThread::post.
 */
#include "quindra_win/ui/menu_model.h"

#include <QAction>
#include <QActionGroup>
#include <QMenu>
#include <QString>

#include <stdexcept>

#include "quindra_win/ui/icons.h"
#include "quindra_win/ui/tray_thread.h"
#include "quindra_win/platform/guard.h"

namespace quindra {

MenuItem MenuItem::action(std::string label, std::function<void()> on_click) {
    MenuItem m;
    m.label = std::move(label);
    m.on_click = std::move(on_click);
    return m;
}

MenuItem MenuItem::live(std::function<std::string()> label, std::function<void()> on_click) {
    MenuItem m;
    m.live_label = std::move(label);
    m.on_click = std::move(on_click);
    return m;
}

MenuItem MenuItem::disabled(std::string label) {
    MenuItem m;
    m.label = std::move(label);
    m.enabled = false;
    return m;
}

MenuItem MenuItem::check(std::string label, std::function<bool()> checked,
                         std::function<void()> on_click) {
    MenuItem m = action(std::move(label), std::move(on_click));
    m.checked = std::move(checked);
    return m;
}

// Built on check so that `checked` is set as well: fill puts an entry in an exclusive group only
// when it has both `checked` and `radio`.
MenuItem MenuItem::radio_choice(std::string label, std::function<bool()> checked,
                                std::function<void()> on_click) {
    MenuItem m = check(std::move(label), std::move(checked), std::move(on_click));
    m.radio = true;
    return m;
}

MenuItem MenuItem::separator() {
    MenuItem m;
    m.kind = Kind::Separator;
    return m;
}

MenuItem MenuItem::submenu(std::string label, std::vector<MenuItem> children) {
    MenuItem m;
    m.kind = Kind::Submenu;
    m.label = std::move(label);
    m.children = std::move(children);
    return m;
}

MenuItem MenuItem::section(std::function<std::shared_ptr<const void>()> list,
                           std::function<std::vector<MenuItem>()> make) {
    MenuItem m;
    m.kind = Kind::Section;
    m.list = std::move(list);
    m.make = std::move(make);
    return m;
}

MenuItem MenuItem::with_icon(std::string files) && {
    icon = std::move(files);
    return std::move(*this);
}

// Doubles each ampersand: "R&D" becomes "R&&D", which Qt draws as "R&D". Escape a text once only,
// as a second pass would turn the pair into four. Going byte by byte suits UTF-8, where this ASCII
// value never occurs inside a longer character.
std::string menu_escape(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        out += c;
        if (c == '&') out += '&';
    }
    return out;
}

namespace {

QIcon icon_of(const MenuItem& item) {
    if (item.icon.empty()) return QIcon();
    return menu_icon(std::filesystem::path(item.icon));
}

bool eval_checked(const std::function<bool()>& fn) {
    bool value = false;
    guarded("menu check mark", [&] { value = fn(); });
    return value;
}

std::string eval_label(const std::function<std::string()>& fn) {
    std::string value;
    guarded("menu label", [&] { value = fn(); });
    return value;
}

// Null is a valid answer too: two nulls in a row compare equal in refresh_group and leave the
// section alone.
std::shared_ptr<const void> eval_list(const std::function<std::shared_ptr<const void>()>& fn) {
    std::shared_ptr<const void> value;
    guarded("menu list", [&] { value = fn(); });
    return value;
}

// An entry whose label or check mark follows live state.
struct Bound {
    QAction* action;
    std::function<std::string()> live_label;
    std::function<bool()> checked;
};

// Live text goes to Qt as returned, so the function behind it must do any ampersand escaping
// itself.
void apply(const Bound& b) {
    if (b.live_label) {
        QString text = QString::fromStdString(eval_label(b.live_label));
        if (b.action->text() != text) b.action->setText(text);
    }
    if (b.checked) {
        bool on = eval_checked(b.checked);
        if (b.action->isChecked() != on) b.action->setChecked(on);
    }
}

}  // namespace

// Declared ahead because the two types refer to each other: Group reaches MenuSection through
// unique_ptr, while MenuSection holds a Group by value and needs its full definition first.
struct MenuSection;

// The entries one fill made in one menu: what to update, and what to remove
// when the fill is made again.
struct TrayMenu::Group {
    QMenu* menu = nullptr;
    std::vector<std::pair<QAction*, QMenu*>> made;  // in menu order; QMenu set for a submenu
    std::vector<Bound> bound;
    std::vector<std::unique_ptr<Group>> subs;       // one per submenu made here
    std::vector<std::unique_ptr<MenuSection>> sections;
};

struct MenuSection {
    QAction* before = nullptr;  // the entry after the section; null: the menu's end
    std::function<std::shared_ptr<const void>()> list;
    std::function<std::vector<MenuItem>()> make;
    // Holding the pointer keeps the old list alive, so a new list cannot reuse its address and
    // pass for the same one.
    std::shared_ptr<const void> shown;  // the list the entries were made from
    TrayMenu::Group content;
};

namespace {

using Group = TrayMenu::Group;

void refresh_group(Group& g, bool deep, TrayThread& tray);

// Inserts the entries ahead of `before`, or at the menu's end when it is null. Items are read only
// during the call; what later callbacks need is copied, since refresh_group passes a local vector.
void fill(Group& g, const std::vector<MenuItem>& items, QAction* before, TrayThread& tray) {
    QMenu* menu = g.menu;
    MenuSection* waiting = nullptr;  // a section whose following entry is not yet made
    QActionGroup* choices = nullptr;  // the exclusive group a run of radio entries shares
    auto place = [&](QAction* a, QMenu* sub) {
        // Anything but a grouped entry ends the run of radio choices. In the microphone list,
        // System Default and two microphones, then a separator and one monitor, give a group of
        // three and a group of one.
        if (!a->isCheckable() || !a->actionGroup()) choices = nullptr;
        menu->insertAction(before, a);
        g.made.emplace_back(a, sub);
        // The first entry placed after a section becomes its anchor, so remade entries land
        // between the same neighbours.
        if (waiting) waiting->before = a;
        waiting = nullptr;
    };
    for (const MenuItem& item : items) {
        switch (item.kind) {
            case MenuItem::Kind::Separator: {
                auto* a = new QAction(menu);
                a->setSeparator(true);
                place(a, nullptr);
                break;
            }
            case MenuItem::Kind::Submenu: {
                auto* sub = new QMenu(QString::fromStdString(item.label), menu);
                sub->setEnabled(item.enabled);
                if (QIcon icon = icon_of(item); !icon.isNull()) sub->setIcon(icon);
                auto child = std::make_unique<Group>();
                child->menu = sub;
                fill(*child, item.children, nullptr, tray);
                // Moving the unique_ptr into g.subs below leaves the Group at the same address, so
                // the connection can hold a raw pointer.
                Group* child_ptr = child.get();
                QObject::connect(sub, &QMenu::aboutToShow, sub,
                                 [child_ptr, &tray] { refresh_group(*child_ptr, false, tray); });
                place(sub->menuAction(), sub);
                if (item.live_label) g.bound.push_back({sub->menuAction(), item.live_label, {}});
                g.subs.push_back(std::move(child));
                break;
            }
            case MenuItem::Kind::Action: {
                auto* a = new QAction(QString::fromStdString(item.label), menu);
                a->setEnabled(item.enabled);
                if (QIcon icon = icon_of(item); !icon.isNull()) a->setIcon(icon);
                if (item.checked) a->setCheckable(true);
                if (item.checked && item.radio) {
                    if (!choices) {
                        // Exclusive for clicks; the marks themselves follow the
                        // state, which may also mark none (a hotkey outside the
                        // choices).
                        choices = new QActionGroup(a);
                        choices->setExclusionPolicy(QActionGroup::ExclusionPolicy::Exclusive);
                    }
                    choices->addAction(a);
                }
                Bound b{a, item.live_label, item.checked};
                apply(b);
                if (item.live_label || item.checked) g.bound.push_back(std::move(b));
                if (item.on_click) {
                    auto cb = item.on_click;
                    std::string where = "menu: " + (item.live_label ? std::string("first entry") : item.label);
                    // The mark is reread before the callback is posted, so a new choice is marked
                    // by a later refresh, not by the click itself.
                    QObject::connect(a, &QAction::triggered, a, [&tray, cb, where, a, fn = item.checked] {
                        // Qt flips a checkable entry itself; the mark follows the
                        // state, not the click.
                        if (fn) a->setChecked(eval_checked(fn));
                        tray.post(where, cb);
                    });
                }
                place(a, nullptr);
                break;
            }
            case MenuItem::Kind::Section: {
                // Two sections in a row would share one anchor.
                if (waiting) throw std::logic_error("tray menu: two sections follow each other");
                auto s = std::make_unique<MenuSection>();
                s->before = before;
                s->list = item.list;
                s->make = item.make;
                s->content.menu = menu;
                // The list is read before make runs. If it changes in between, `shown` holds the
                // older pointer and the next refresh remakes the section; the other way round, the
                // change would go unnoticed.
                s->shown = eval_list(s->list);
                fill(s->content, s->make(), before, tray);
                waiting = s.get();
                g.sections.push_back(std::move(s));
                break;
            }
        }
    }
}

// Section entries sit in the same menu but are recorded in their own content, hence the recursion.
// Entries of a submenu need none: they are children of its QMenu and go with it. deleteLater waits
// for the event loop, so an entry Qt is still handling is not freed here.
void clear(Group& g) {
    for (auto& s : g.sections) clear(s->content);
    for (auto& [a, sub] : g.made) {
        g.menu->removeAction(a);
        if (sub)
            sub->deleteLater();  // takes its own entry with it
        else
            a->deleteLater();
    }
    g.made.clear();
    g.bound.clear();
    g.subs.clear();
    g.sections.clear();
}

void refresh_group(Group& g, bool deep, TrayThread& tray) {
    for (const Bound& b : g.bound) apply(b);
    if (deep)
        for (auto& sub : g.subs) refresh_group(*sub, true, tray);
    for (auto& s : g.sections) {
        std::shared_ptr<const void> now = eval_list(s->list);
        if (now == s->shown) {
            refresh_group(s->content, deep, tray);
            continue;
        }
        clear(s->content);
        s->shown = now;
        // Stays empty if the guarded make assigns nothing; the section then has no entries until
        // its list pointer changes again.
        std::vector<MenuItem> items;
        guarded("menu section", [&] { items = s->make(); });
        fill(s->content, items, s->before, tray);
    }
}

}  // namespace

TrayMenu::TrayMenu(std::vector<MenuItem> items, TrayThread& tray)
    : tray_(tray), menu_(std::make_unique<QMenu>()), root_(std::make_unique<Group>()) {
    root_->menu = menu_.get();
    fill(*root_, items, nullptr, tray_);
    Group* root = root_.get();
    QObject::connect(menu_.get(), &QMenu::aboutToShow, menu_.get(),
                     [root, this] { refresh_group(*root, false, tray_); });
}

// Defaulted here, where Group is complete, as unique_ptr needs that to delete it. root_ goes
// before menu_, which then deletes its child entries and submenus.
TrayMenu::~TrayMenu() = default;

QMenu* TrayMenu::qmenu() const { return menu_.get(); }

void TrayMenu::refresh() { refresh_group(*root_, true, tray_); }

}  // namespace quindra
