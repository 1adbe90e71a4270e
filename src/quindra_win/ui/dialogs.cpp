#include "quindra_win/ui/dialogs.h"

#include "quindra_win/platform/window.h"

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
#include <QMimeData>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextOption>
#include <QTimer>
#include <QAbstractButton>

#include <algorithm>
#include <functional>

namespace quindra {

namespace {

// Watches every widget's first appearance for dialogs.
class DialogPresenter : public QObject {
public:
    using QObject::QObject;

protected:
    bool eventFilter(QObject* obj, QEvent* e) override {
        if (e->type() == QEvent::Show && obj->isWidgetType()) {
            auto* w = static_cast<QWidget*>(obj);
            if (w->isWindow() && qobject_cast<QDialog*>(w)) {
                // Before the window is shown: its taskbar button comes with it.
                platform::present_dialog(static_cast<std::uintptr_t>(w->winId()));
                // Once shown: in front.
                QTimer::singleShot(0, w, [w] { platform::present_dialog(static_cast<std::uintptr_t>(w->winId())); });
            }
        }
        return false;
    }
};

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

// A fixed-size box: a title bar with a close button, nothing to maximise or
// minimise. The window's icon is the application's (set at start-up).
void fixed_box_flags(QWidget* w, bool topmost) {
    Qt::WindowFlags f = Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint;
    if (topmost) f |= Qt::WindowStaysOnTopHint;
    w->setWindowFlags(f);
}

// Buttons with room around their text: at least the given width in
// characters and a comfortable height.
void roomy(QPushButton* b, int width_chars) {
    QFontMetrics fm(b->font());
    int text = std::max(width_chars * fm.averageCharWidth(), fm.horizontalAdvance(b->text()));
    if (!b->icon().isNull()) text += b->iconSize().width() + 6;
    b->setMinimumWidth(text + 28);
    b->setMinimumHeight(fm.height() + 14);
}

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
        // The window itself (not its frame) goes there, as for the custom
        // dialogs, so boxes and dialogs of one size sit at the same height.
        setGeometry(QRect(area.topLeft() + at, size()));
    }
};

// The platform's box with `text` shown as plain text, never as markup.
void prepare_box(QMessageBox& box) {
    box.setTextFormat(Qt::PlainText);
    fixed_box_flags(&box, false);
    for (QAbstractButton* b : box.buttons())
        if (auto* pb = qobject_cast<QPushButton*>(b)) roomy(pb, 8);
}

// The multi-line field of the snippet dialog. It keeps the text exactly as
// typed or pasted: a paragraph separator (U+2029) stays one, where the
// document would make it an ordinary line break. Tab moves the focus (so the
// dialog can be finished from the keyboard); Ctrl+Tab types a tab.
class ContentField : public QPlainTextEdit {
public:
    static constexpr int PARAGRAPH_MARK = QTextFormat::UserProperty + 1;

    explicit ContentField(QWidget* parent) : QPlainTextEdit(parent) { setTabChangesFocus(true); }

    // The text: block texts (no-break spaces and line separators untouched)
    // joined by the break each block began with.
    QString exact_text() const {
        QString out;
        for (QTextBlock b = document()->begin(); b.isValid(); b = b.next()) {
            if (b != document()->begin())
                out += b.blockFormat().boolProperty(PARAGRAPH_MARK) ? QChar(QChar::ParagraphSeparator)
                                                                    : QChar(u'\n');
            out += b.text();
        }
        return out;
    }

    // Inserts `text` at the cursor; "\n" and U+2029 start new blocks, marked
    // by the kind of break.
    void insert_exact(const QString& text) {
        QTextCursor c = textCursor();
        c.beginEditBlock();
        QString run;
        auto flush = [&] {
            if (!run.isEmpty()) c.insertText(run);
            run.clear();
        };
        for (QChar ch : text) {
            if (ch == u'\n' || ch == QChar(QChar::ParagraphSeparator)) {
                flush();
                QTextBlockFormat f = c.blockFormat();
                f.setProperty(PARAGRAPH_MARK, ch != u'\n');
                c.insertBlock(f);
            } else if (ch != u'\r') {
                run += ch;
            }
        }
        flush();
        c.endEditBlock();
        setTextCursor(c);
    }

protected:
    void keyPressEvent(QKeyEvent* e) override {
        if (e->key() == Qt::Key_Tab && (e->modifiers() & Qt::ControlModifier)) {
            insertPlainText(QStringLiteral("\t"));
            return;
        }
        if (e->key() == Qt::Key_Return || e->key() == Qt::Key_Enter) {
            insert_exact(QStringLiteral("\n"));
            return;
        }
        if (e->text().contains(QChar(QChar::ParagraphSeparator))) {
            insert_exact(e->text());
            return;
        }
        QPlainTextEdit::keyPressEvent(e);
    }
    void insertFromMimeData(const QMimeData* source) override {
        if (source && source->hasText())
            insert_exact(source->text());
        else
            QPlainTextEdit::insertFromMimeData(source);
    }
};

// The platform's error box owned by `parent`, centred over it.
void error_box(QWidget* parent, const QString& title, const QString& text) {
    QMessageBox box(QMessageBox::Critical, title, text, QMessageBox::Ok, parent);
    prepare_box(box);
    box.exec();
}

QPushButton* make_button(QDialog* dlg, const QString& text, int width_chars, const char* name) {
    auto* b = new QPushButton(text, dlg);
    b->setObjectName(QString::fromLatin1(name));
    b->setAutoDefault(false);
    b->setDefault(false);
    roomy(b, width_chars);
    return b;
}

// Stacks, top to bottom: the label (stretched, margins 20/16/20/4), the
// field (margins 20/4/20/4) and the button row (8 above, 16 below, 4 on
// each side of each button, centred). The field is at least its width in
// characters and otherwise as wide as the label, so both share one left
// edge and the margins are even.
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
    field->setMinimumWidth(field->width());
    field->setMaximumWidth(QWIDGETSIZE_MAX);
    field->setSizePolicy(QSizePolicy::Expanding, field->sizePolicy().verticalPolicy());
    frow->addWidget(field);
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
    e->resize(width_chars * char_width(e) + 8, e->sizeHint().height());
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
    fixed_box_flags(&dlg, true);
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

    // Taller by a line for each line of the prompt beyond two.
    const int lines = static_cast<int>(std::count(prompt.begin(), prompt.end(), '\n')) + 1;
    _center_window(&dlg, 420, 150 + std::max(0, lines - 2) * QFontMetrics(label->font()).lineSpacing());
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
            error_box(dlg_ptr, QStringLiteral("Invalid Trigger"), QStringLiteral("Trigger phrase cannot be empty."));
            return;  // the dialog stays open with what was typed
        }
        trigger = ss(text);
        dlg_ptr->accept();
    };
    EntryDialog dlg(parent, next);
    dlg_ptr = &dlg;
    fixed_box_flags(&dlg, false);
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
    ContentField* field = nullptr;
    // Return is not bound here: in the text field it starts a new line.
    EntryDialog dlg(parent, nullptr);
    auto create = [&] {
        QString text = field->exact_text();
        if (text.trimmed().isEmpty()) {
            error_box(&dlg, QStringLiteral("Invalid Content"), QStringLiteral("Snippet content cannot be empty."));
            return;
        }
        content = ss(text);
        dlg.accept();
    };
    // Above other windows like the key dialog, so it is not lost behind the
    // window the user was typing in.
    fixed_box_flags(&dlg, true);
    dlg.setWindowTitle(QStringLiteral("Add Snippet - Content"));
    QLabel* label =
        make_label(&dlg, QStringLiteral("Enter text to paste when you say \"%1\":").arg(qs(trigger)));
    field = new ContentField(&dlg);
    field->setObjectName(QStringLiteral("content"));
    field->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    field->setWordWrapMode(QTextOption::WordWrap);
    {
        QFontMetrics fm(field->font());
        int frame = 2 * field->frameWidth() + 2 * static_cast<int>(field->document()->documentMargin());
        field->resize(46 * fm.averageCharWidth() + frame, 6 * fm.lineSpacing() + frame);
        field->setFixedHeight(6 * fm.lineSpacing() + frame);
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

// A list field of the vocabulary dialog: plain lines, Tab moves on.
QPlainTextEdit* make_list_field(QDialog* dlg, const char* name, const std::string& text, int lines) {
    auto* f = new QPlainTextEdit(dlg);
    f->setObjectName(QString::fromLatin1(name));
    f->setTabChangesFocus(true);
    f->setLineWrapMode(QPlainTextEdit::NoWrap);
    f->setPlainText(qs(text));
    QFontMetrics fm(f->font());
    int frame = 2 * f->frameWidth() + 2 * static_cast<int>(f->document()->documentMargin());
    f->setMinimumHeight(lines * fm.lineSpacing() + frame);
    return f;
}

// Appends `line` as a line of its own at the end of `field`, and leaves the
// cursor at its end.
void append_line(QPlainTextEdit* field, const QString& line) {
    QString text = field->toPlainText();
    if (!text.isEmpty() && !text.endsWith(u'\n')) text += u'\n';
    text += line;
    field->setPlainText(text);
    QTextCursor c = field->textCursor();
    c.movePosition(QTextCursor::End);
    field->setTextCursor(c);
    field->ensureCursorVisible();
}

std::optional<Vocabulary> vocabulary_on_ui(const Vocabulary& current, const std::string& pick_from, QWidget* root) {
    RootFor owner(root);
    std::optional<Vocabulary> result;
    EntryDialog dlg(owner.parent, nullptr);  // Return starts a new line in the lists
    fixed_box_flags(&dlg, true);
    dlg.setWindowTitle(QStringLiteral("Vocabulary"));

    auto* v = new QVBoxLayout(&dlg);
    v->setContentsMargins(20, 16, 20, 16);
    v->setSpacing(4);
    auto section_label = [&](const QString& text) {
        QLabel* l = make_label(&dlg, text);
        l->setObjectName(QString());
        l->setWordWrap(true);
        return l;
    };

    QPlainTextEdit* pick = nullptr;
    QPushButton* add_word = nullptr;
    QPushButton* add_pair = nullptr;
    if (!pick_from.empty()) {
        v->addWidget(section_label(QStringLiteral("Double-click a word of the result, or select a phrase, then add it:")));
        pick = new QPlainTextEdit(&dlg);
        pick->setObjectName(QStringLiteral("pick"));
        pick->setReadOnly(true);
        pick->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
        pick->setTabChangesFocus(true);
        pick->setPlainText(qs(pick_from));
        {
            QFontMetrics fm(pick->font());
            int frame = 2 * pick->frameWidth() + 2 * static_cast<int>(pick->document()->documentMargin());
            pick->setFixedHeight(3 * fm.lineSpacing() + frame);
        }
        v->addWidget(pick);
        auto* row = new QHBoxLayout;
        row->setContentsMargins(0, 4, 0, 8);
        row->setSpacing(8);
        add_word = make_button(&dlg, QStringLiteral("Add to Words"), 12, "add_word");
        add_pair = make_button(&dlg, QStringLiteral("Add as Replacement"), 16, "add_replacement");
        row->addWidget(add_word);
        row->addWidget(add_pair);
        row->addStretch(1);
        v->addLayout(row);
    }

    v->addWidget(section_label(QStringLiteral("Words \u2014 names and terms as they should be written, one per line:")));
    QPlainTextEdit* words = make_list_field(&dlg, "words", word_lines(current.words), 3);
    v->addWidget(words, 1);
    v->addSpacing(8);
    v->addWidget(section_label(QStringLiteral("Replacements \u2014 what the transcript says \u2192 what to write, one per line:")));
    QPlainTextEdit* pairs = make_list_field(&dlg, "replacements", replacement_lines(current.replacements), 2);
    v->addWidget(pairs, 1);

    QPushButton* cancel = make_button(&dlg, QStringLiteral("Cancel"), 10, "cancel");
    QPushButton* ok = make_button(&dlg, QStringLiteral("Save"), 12, "ok");
    auto* brow = new QHBoxLayout;
    brow->setContentsMargins(0, 12, 0, 0);
    brow->setSpacing(8);
    brow->addStretch(1);
    brow->addWidget(cancel);
    brow->addWidget(ok);
    brow->addStretch(1);
    v->addLayout(brow);

    auto picked = [&] { return pick ? pick->textCursor().selectedText().simplified() : QString(); };
    if (add_word) {
        QObject::connect(add_word, &QPushButton::clicked, &dlg, [&] {
            QString p = picked();
            if (p.isEmpty()) return;
            for (const std::string& w : parse_word_lines(ss(words->toPlainText())))
                if (qs(w).compare(p, Qt::CaseInsensitive) == 0) return;  // already listed
            append_line(words, p);
        });
        QObject::connect(add_pair, &QPushButton::clicked, &dlg, [&] {
            QString p = picked();
            if (p.isEmpty()) return;
            // The written form is typed next, where the cursor now stands.
            append_line(pairs, p + QStringLiteral(" \u2192 "));
            pairs->setFocus(Qt::OtherFocusReason);
        });
    }

    auto save = [&] {
        Vocabulary out;
        out.words = parse_word_lines(ss(words->toPlainText()));
        ParsedReplacements parsed = parse_replacement_lines(ss(pairs->toPlainText()));
        if (parsed.error) {
            error_box(&dlg, QStringLiteral("Invalid Replacement"), qs(*parsed.error));
            return;
        }
        out.replacements = std::move(parsed.pairs);
        auto too_long = [](const std::string& s) {
            return static_cast<std::size_t>(qs(s).toUcs4().size()) > VOCABULARY_MAX_ENTRY_CHARS;
        };
        std::string long_one;
        for (const std::string& w : out.words)
            if (too_long(w)) long_one = w;
        for (const Replacement& r : out.replacements)
            if (too_long(r.heard) || too_long(r.written)) long_one = too_long(r.heard) ? r.heard : r.written;
        if (!long_one.empty()) {
            error_box(&dlg, QStringLiteral("Entry Too Long"),
                      QStringLiteral("Words and phrases are at most %1 characters:\n%2")
                          .arg(VOCABULARY_MAX_ENTRY_CHARS)
                          .arg(qs(long_one)));
            return;
        }
        if (out.words.size() > VOCABULARY_MAX_WORDS || out.replacements.size() > VOCABULARY_MAX_REPLACEMENTS) {
            error_box(&dlg, QStringLiteral("Too Many Entries"),
                      QStringLiteral("The vocabulary keeps at most %1 words and %2 replacements.")
                          .arg(VOCABULARY_MAX_WORDS)
                          .arg(VOCABULARY_MAX_REPLACEMENTS));
            return;
        }
        result = tidy_vocabulary(std::move(out));
        dlg.accept();
    };
    QObject::connect(ok, &QPushButton::clicked, &dlg, save);
    QObject::connect(cancel, &QPushButton::clicked, &dlg, [&] { dlg.reject(); });

    // As tall as the lists want, within a small or scaled-up screen.
    int height = pick ? 520 : 420;
    if (QScreen* screen = dlg.screen() ? dlg.screen() : QGuiApplication::primaryScreen())
        height = std::max(std::min(height, screen->availableGeometry().height() * 9 / 10),
                          dlg.layout()->minimumSize().height());
    _center_window(&dlg, 520, height);
    (pick ? static_cast<QWidget*>(pick) : words)->setFocus(Qt::OtherFocusReason);
    if (!pick) {
        QTextCursor c = words->textCursor();
        c.movePosition(QTextCursor::End);
        words->setTextCursor(c);
    }
    dlg.exec();
    if (dlg.result() != QDialog::Accepted) result.reset();
    return result;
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
    // The window itself goes to (x, y); its frame, if any, lies around it.
    window->setGeometry(QRect(at, QSize(width, height)));
}

void present_dialogs_in_front() {
    static DialogPresenter* presenter = nullptr;
    if (presenter || !QCoreApplication::instance()) return;
    presenter = new DialogPresenter(QCoreApplication::instance());
    QCoreApplication::instance()->installEventFilter(presenter);
}

void show_alert(const std::string& title, const std::string& message, QWidget* root) {
    _run_on_root(root, [&] {
        RootFor owner(root);
        ScreenCentredBox box(QMessageBox::Information, qs(title), qs(message), QMessageBox::Ok, owner.parent);
        prepare_box(box);
        box.exec();
    });
}

bool show_confirmation(const std::string& title, const std::string& message, const std::string& confirm_label,
                       QWidget* root) {
    return _run_on_root(root, [&] {
        RootFor owner(root);
        ScreenCentredBox box(QMessageBox::Question, qs(title), qs(message), QMessageBox::NoButton, owner.parent);
        QPushButton* confirm = box.addButton(qs(confirm_label), QMessageBox::AcceptRole);
        QPushButton* cancel = box.addButton(QMessageBox::Cancel);
        prepare_box(box);
        box.setDefaultButton(confirm);
        box.setEscapeButton(cancel);
        box.exec();
        return box.clickedButton() == confirm;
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

std::optional<Vocabulary> show_vocabulary_dialog(const Vocabulary& current, const std::string& pick_from,
                                                 QWidget* root) {
    return _run_on_root(root, [&] { return vocabulary_on_ui(current, pick_from, root); });
}

bool show_delete_confirmation(const std::string& trigger_phrase, QWidget* root) {
    return _run_on_root(root, [&] {
        RootFor owner(root);
        QString text = QStringLiteral("Delete snippet \"%1\"?\n\nThis cannot be undone.").arg(qs(trigger_phrase));
        ScreenCentredBox box(QMessageBox::Question, QStringLiteral("Delete Snippet"), text,
                             QMessageBox::Yes | QMessageBox::No, owner.parent);
        // The trigger phrase shows as typed (no markup), and Return answers
        // No: the box deletes something that cannot be undone.
        prepare_box(box);
        box.setDefaultButton(QMessageBox::No);
        box.setEscapeButton(QMessageBox::No);
        return box.exec() == QMessageBox::Yes;
    });
}

}  // namespace quindra
