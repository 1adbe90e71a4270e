#include "quindra_win/ui/dialogs.h"

#include <QBoxLayout>
#include <QDialog>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QTextOption>

#include <functional>

namespace quindra {

namespace {

QString qs(const std::string& s) { return QString::fromStdString(s); }
std::string ss(const QString& s) { return s.toStdString(); }

int char_width(const QWidget* w) { return QFontMetrics(w->font()).averageCharWidth(); }

// A dialog whose Return key (anywhere in it) runs `on_return`, and whose
// buttons never act as default buttons on their own.
class EntryDialog : public QDialog {
public:
    EntryDialog(QWidget* parent, std::function<void()> on_return)
        : QDialog(parent), _on_return(std::move(on_return)) {}

protected:
    void keyPressEvent(QKeyEvent* e) override {
        if (_on_return && (e->key() == Qt::Key_Return || e->key() == Qt::Key_Enter)) {
            _on_return();
            return;
        }
        QDialog::keyPressEvent(e);
    }

private:
    std::function<void()> _on_return;
};

// The dialog's own hidden root when the caller gave none.
struct RootFor {
    explicit RootFor(QWidget* root) {
        if (!root) own = std::make_unique<QWidget>();
        parent = root ? root : own.get();
    }
    std::unique_ptr<QWidget> own;
    QWidget* parent;
};

// An information or question box placed in the middle of the screen, as the
// platform's own boxes appear. Owned by the hidden UI root, Qt would centre
// it over that root, which sits unseen at the screen's top-left corner.
class ScreenCentredBox : public QMessageBox {
public:
    ScreenCentredBox(Icon icon, const QString& title, const QString& text, StandardButtons buttons,
                     QWidget* parent)
        : QMessageBox(icon, title, text, buttons, parent) {}

protected:
    void showEvent(QShowEvent* e) override {
        QMessageBox::showEvent(e);  // the box has its final size now
        QScreen* screen = this->screen() ? this->screen() : QGuiApplication::primaryScreen();
        if (!screen) return;
        QRect area = screen->geometry();
        QPoint at = _center_position(area.width(), area.height(), width(), height());
        move(area.topLeft() + at);
    }
};

QPushButton* make_button(QDialog* dlg, const QString& text, int width_chars, const char* name) {
    auto* b = new QPushButton(text, dlg);
    b->setObjectName(QString::fromLatin1(name));
    b->setAutoDefault(false);
    b->setDefault(false);
    b->setMinimumWidth(width_chars * char_width(b) + 12);
    return b;
}

// Stacks, top to bottom: the label (stretched, margins 20/16/20/4), the
// field (centred, margins 20/4/20/4) and the button row (8 above, 16
// below, 4 on each side of each button).
void lay_out(QDialog* dlg, QLabel* label, QWidget* field, QPushButton* cancel, QPushButton* ok) {
    auto* v = new QVBoxLayout(dlg);
    v->setContentsMargins(0, 0, 0, 0);
    v->setSpacing(0);

    auto* lrow = new QHBoxLayout;
    lrow->setContentsMargins(20, 16, 20, 4);
    lrow->addWidget(label);
    v->addLayout(lrow);

    auto* frow = new QHBoxLayout;
    frow->setContentsMargins(20, 4, 20, 4);
    frow->addStretch(1);
    frow->addWidget(field);
    frow->addStretch(1);
    v->addLayout(frow);

    auto* brow = new QHBoxLayout;
    brow->setContentsMargins(0, 8, 0, 16);
    brow->setSpacing(8);
    brow->addStretch(1);
    brow->addWidget(cancel);
    brow->addWidget(ok);
    brow->addStretch(1);
    v->addLayout(brow);
}

QLabel* make_label(QDialog* dlg, const QString& text) {
    auto* label = new QLabel(text, dlg);
    label->setObjectName(QStringLiteral("prompt"));
    label->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    label->setTextFormat(Qt::PlainText);
    return label;
}

QLineEdit* make_entry(QDialog* dlg, int width_chars) {
    auto* e = new QLineEdit(dlg);
    e->setObjectName(QStringLiteral("entry"));
    e->setFixedWidth(width_chars * char_width(e) + 8);
    return e;
}

std::optional<std::string> text_input_on_ui(const std::string& title, const std::string& prompt,
                                            const std::string& initial, const std::string& ok_label,
                                            QWidget* root) {
    RootFor owner(root);
    std::optional<std::string> result;
    QLineEdit* entry = nullptr;
    EntryDialog* dlg_ptr = nullptr;
    auto confirm = [&] {
        QString text = entry->text().trimmed();
        if (!text.isEmpty()) result = ss(text);
        dlg_ptr->accept();
    };
    EntryDialog dlg(owner.parent, confirm);
    dlg_ptr = &dlg;
    dlg.setWindowFlag(Qt::WindowStaysOnTopHint, true);
    dlg.setWindowTitle(qs(title));

    QLabel* label = make_label(&dlg, qs(prompt));
    entry = make_entry(&dlg, 52);
    entry->setEchoMode(QLineEdit::Password);
    // Every character drawn as an asterisk, whatever the style's default.
    entry->setStyleSheet(QStringLiteral("QLineEdit { lineedit-password-character: 42; }"));
    if (!initial.empty()) entry->setText(qs(initial));
    QPushButton* cancel = make_button(&dlg, QStringLiteral("Cancel"), 10, "cancel");
    QPushButton* ok = make_button(&dlg, qs(ok_label), 12, "ok");
    lay_out(&dlg, label, entry, cancel, ok);
    QObject::connect(ok, &QPushButton::clicked, &dlg, confirm);
    QObject::connect(cancel, &QPushButton::clicked, &dlg, [&] {
        result.reset();
        dlg.reject();
    });

    _center_window(&dlg, 420, 150);
    entry->setFocus(Qt::OtherFocusReason);
    dlg.exec();  // application-modal; closing from the title bar rejects
    if (dlg.result() != QDialog::Accepted) result.reset();
    return result;
}

std::optional<std::string> trigger_step(QWidget* parent) {
    std::optional<std::string> trigger;
    QLineEdit* entry = nullptr;
    EntryDialog* dlg_ptr = nullptr;
    auto next = [&] {
        QString text = entry->text().trimmed().toLower();
        if (text.isEmpty()) {
            QMessageBox::critical(dlg_ptr, QStringLiteral("Invalid Trigger"),
                                  QStringLiteral("Trigger phrase cannot be empty."));
            return;  // the dialog stays open with what was typed
        }
        trigger = ss(text);
        dlg_ptr->accept();
    };
    EntryDialog dlg(parent, next);
    dlg_ptr = &dlg;
    dlg.setWindowTitle(QStringLiteral("Add Snippet - Trigger"));
    QLabel* label = make_label(&dlg, QStringLiteral("Enter trigger phrase (e.g., \"my email\"):"));
    entry = make_entry(&dlg, 40);
    QPushButton* cancel = make_button(&dlg, QStringLiteral("Cancel"), 10, "cancel");
    QPushButton* ok = make_button(&dlg, QStringLiteral("Next"), 10, "ok");
    lay_out(&dlg, label, entry, cancel, ok);
    QObject::connect(ok, &QPushButton::clicked, &dlg, next);
    QObject::connect(cancel, &QPushButton::clicked, &dlg, [&] { dlg.reject(); });

    _center_window(&dlg, 360, 140);
    entry->setFocus(Qt::OtherFocusReason);
    dlg.exec();
    if (dlg.result() != QDialog::Accepted) trigger.reset();
    return trigger;
}

std::optional<std::string> content_step(QWidget* parent, const std::string& trigger) {
    std::optional<std::string> content;
    QPlainTextEdit* field = nullptr;
    // Return is not bound here: in the text field it starts a new line.
    EntryDialog dlg(parent, nullptr);
    auto create = [&] {
        QString text = field->toPlainText();
        if (text.trimmed().isEmpty()) {
            QMessageBox::critical(&dlg, QStringLiteral("Invalid Content"),
                                  QStringLiteral("Snippet content cannot be empty."));
            return;
        }
        content = ss(text);
        dlg.accept();
    };
    dlg.setWindowTitle(QStringLiteral("Add Snippet - Content"));
    QLabel* label =
        make_label(&dlg, QStringLiteral("Enter text to paste when you say \"%1\":").arg(qs(trigger)));
    field = new QPlainTextEdit(&dlg);
    field->setObjectName(QStringLiteral("content"));
    field->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    field->setWordWrapMode(QTextOption::WordWrap);
    {
        QFontMetrics fm(field->font());
        int frame = 2 * field->frameWidth() + 2 * static_cast<int>(field->document()->documentMargin());
        field->setFixedSize(46 * fm.averageCharWidth() + frame, 6 * fm.lineSpacing() + frame);
    }
    QPushButton* cancel = make_button(&dlg, QStringLiteral("Cancel"), 10, "cancel");
    QPushButton* ok = make_button(&dlg, QStringLiteral("Create Snippet"), 14, "ok");
    lay_out(&dlg, label, field, cancel, ok);
    QObject::connect(ok, &QPushButton::clicked, &dlg, create);
    QObject::connect(cancel, &QPushButton::clicked, &dlg, [&] { dlg.reject(); });

    _center_window(&dlg, 400, 220);
    field->setFocus(Qt::OtherFocusReason);
    dlg.exec();
    if (dlg.result() != QDialog::Accepted) content.reset();
    return content;
}

std::optional<std::pair<std::string, std::string>> add_snippet_on_ui(QWidget* root) {
    RootFor owner(root);
    std::optional<std::string> trigger = trigger_step(owner.parent);
    if (!trigger) return std::nullopt;  // the second step is not shown
    std::optional<std::string> content = content_step(owner.parent, *trigger);
    if (!content) return std::nullopt;
    return std::make_pair(*trigger, *content);
}

}  // namespace

bool _on_ui_thread() {
    QCoreApplication* app = QCoreApplication::instance();
    return app && QThread::currentThread() == app->thread();
}

QPoint _center_position(int screen_width, int screen_height, int width, int height) {
    auto floor_half = [](int v) { return v >= 0 ? v / 2 : -((-v + 1) / 2); };
    return QPoint(floor_half(screen_width - width), floor_half(screen_height - height));
}

void _center_window(QWidget* window, int width, int height) {
    // Settle the layout first (the toolkit's pending idle work). Events are
    // not processed here: that could run unrelated handlers in the middle of
    // building a dialog.
    window->ensurePolished();
    if (QLayout* l = window->layout()) l->activate();
    QScreen* screen = window->screen() ? window->screen() : QGuiApplication::primaryScreen();
    QSize s = screen ? screen->size() : QSize(width, height);
    QPoint at = _center_position(s.width(), s.height(), width, height);
    window->setFixedSize(width, height);  // also: not resizable
    window->move(at);
}

void show_alert(const std::string& title, const std::string& message, QWidget* root) {
    _run_on_root(root, [&] {
        RootFor owner(root);
        ScreenCentredBox box(QMessageBox::Information, qs(title), qs(message), QMessageBox::Ok, owner.parent);
        box.exec();
    });
}

std::optional<std::string> show_text_input_dialog(const std::string& title, const std::string& prompt,
                                                  const std::string& initial, const std::string& ok_label,
                                                  QWidget* root) {
    return _run_on_root(root, [&] { return text_input_on_ui(title, prompt, initial, ok_label, root); });
}

std::optional<std::pair<std::string, std::string>> show_add_snippet_dialog(QWidget* root) {
    return _run_on_root(root, [&] { return add_snippet_on_ui(root); });
}

bool show_delete_confirmation(const std::string& trigger_phrase, QWidget* root) {
    return _run_on_root(root, [&] {
        RootFor owner(root);
        QString text = QStringLiteral("Delete snippet \"%1\"?\n\nThis cannot be undone.").arg(qs(trigger_phrase));
        ScreenCentredBox box(QMessageBox::Question, QStringLiteral("Delete Snippet"), text,
                             QMessageBox::Yes | QMessageBox::No, owner.parent);
        return box.exec() == QMessageBox::Yes;
    });
}

}  // namespace quindra
