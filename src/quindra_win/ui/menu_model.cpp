#include "quindra_win/ui/menu_model.h"

#include <QAction>
#include <QMenu>
#include <QString>

#include <memory>

#include "quindra_win/ui/tray_thread.h"
#include "quindra_win/utils/guard.h"

namespace quindra {

MenuItem MenuItem::action(std::string label, std::function<void()> on_click) {
    MenuItem m;
    m.label = std::move(label);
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

bool eval_checked(const std::function<bool()>& fn) {
    bool value = false;
    guarded("menu check mark", [&] { value = fn(); });
    return value;
}

void fill(QMenu* menu, const std::vector<MenuItem>& items, TrayThread& tray) {
    auto checks = std::make_shared<std::vector<std::pair<QAction*, std::function<bool()>>>>();
    for (const MenuItem& item : items) {
        switch (item.kind) {
            case MenuItem::Kind::Separator:
                menu->addSeparator();
                break;
            case MenuItem::Kind::Submenu: {
                QMenu* sub = menu->addMenu(QString::fromStdString(item.label));
                sub->setEnabled(item.enabled);
                fill(sub, item.children, tray);
                break;
            }
            case MenuItem::Kind::Action: {
                QAction* a = menu->addAction(QString::fromStdString(item.label));
                a->setEnabled(item.enabled);
                if (item.checked) {
                    a->setCheckable(true);
                    a->setChecked(eval_checked(item.checked));
                    checks->emplace_back(a, item.checked);
                }
                if (item.on_click) {
                    auto cb = item.on_click;
                    std::string where = "menu: " + item.label;
                    QObject::connect(a, &QAction::triggered, a, [&tray, cb, where, a, fn = item.checked] {
                        // Qt flips a checkable entry itself; the mark follows the
                        // state, not the click.
                        if (fn) a->setChecked(eval_checked(fn));
                        tray.post(where, cb);
                    });
                }
                break;
            }
        }
    }
    if (!checks->empty()) {
        QObject::connect(menu, &QMenu::aboutToShow, menu, [checks] {
            for (auto& [a, fn] : *checks) a->setChecked(eval_checked(fn));
        });
    }
}

}  // namespace

QMenu* build_qmenu(const std::vector<MenuItem>& items, TrayThread& tray, QWidget* parent) {
    auto* menu = new QMenu(parent);
    fill(menu, items, tray);
    return menu;
}

}  // namespace quindra
