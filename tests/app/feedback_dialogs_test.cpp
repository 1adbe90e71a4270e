// The dialogs driven as a user would, through the real widgets on the
// offscreen platform: keys typed into the fields, buttons clicked, windows
// closed; and a dialog asked for from another thread.
#include <QAbstractButton>
#include <QApplication>
#include <QClipboard>
#include <QEventLoop>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QTextCursor>
#include <QTimer>
#include <QWidget>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "../harness/qt_test.h"

#include "quindra_win/ui/dialogs.h"

using namespace quindra;

namespace {

using quindra::testing::qt_app;

// Looks only at visible windows with exactly this title. A dialog not yet shown, or already
// closed, gives nullptr, which the waiting steps take as a reason to try again.
QWidget* find_window(const QString& title) {
    for (QWidget* w : QApplication::topLevelWidgets())
        if (w->isVisible() && w->windowTitle() == title) return w;
    return nullptr;
}

// Steps run one after another from the UI loop while a dialog waits; a step
// that returns false is tried again 5 ms later. A script that stalls for 5 s
// closes every window so that the test fails instead of hanging.
class Script : public QObject {
public:
    using Step = std::function<bool()>;
    // The timer starts here, but its ticks arrive only while an event loop runs. A script is
    // therefore built before the blocking dialog call it drives. Variables that the steps capture
    // by reference must be declared before the script, so that they outlive it.
    explicit Script(std::vector<Step> steps) : _steps(std::move(steps)) {
        _timer.setInterval(5);
        QObject::connect(&_timer, &QTimer::timeout, this, [this] { tick(); });
        _timer.start();
        _since = std::chrono::steady_clock::now();
    }
    // Also true after a stall, which moves _at to the end; the failure recorded there is what
    // marks the test as failed.
    bool finished() const { return _at == _steps.size(); }

private:
    void tick() {
        if (finished()) return _timer.stop();
        // At most one step runs per tick, so the dialog's loop can handle other events, such as
        // the calls act() posts, between two steps.
        if (_steps[_at]()) {
            ++_at;
            // Restarts the clock, so the five seconds apply to each step and not to the whole
            // script.
            _since = std::chrono::steady_clock::now();
        } else if (std::chrono::steady_clock::now() - _since > std::chrono::seconds(5)) {
            ADD_FAILURE() << "dialog script stalled at step " << _at;
            // Skips the remaining steps before any window closes, so that no later tick runs a
            // step on a window that has gone.
            _at = _steps.size();
            for (QWidget* w : QApplication::topLevelWidgets())
                if (w->isVisible()) w->close();
        }
    }
    std::vector<Step> _steps;
    size_t _at = 0;
    QTimer _timer;
    std::chrono::steady_clock::time_point _since;
};

// sendEvent() delivers at once and straight to the widget, whether or not its window is active.
// The release matters as well as the press: a push button hit with Space clicks only when the key
// comes up.
void send_key(QWidget* to, int key, const QString& text = {}) {
    QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier, text);
    QCoreApplication::sendEvent(to, &press);
    QKeyEvent release(QEvent::KeyRelease, key, Qt::NoModifier, text);
    QCoreApplication::sendEvent(to, &release);
}

// Qt's key codes for A to Z equal the upper-case characters, so 'b' is sent as the key 'B' with
// the text "b". Characters other than letters, spaces and newlines, such as digits or '@', go out
// as key 0, and the field inserts their text.
void type_text(QWidget* to, const QString& text) {
    for (QChar c : text) {
        // A newline becomes a Return press without text: it starts a new line in a multi-line
        // field but would confirm the dialog from a single-line one.
        if (c == '\n') send_key(to, Qt::Key_Return);
        else send_key(to, c.isLetter() ? c.toUpper().unicode() : (c == ' ' ? int(Qt::Key_Space) : 0), QString(c));
    }
}

// Finds a descendant by type and object name, and gives nullptr for a null window or when nothing
// matches. The tests thus depend on the names the dialogs give their widgets, such as "entry",
// "content", "ok" and "cancel".
template <typename T>
T* child(QWidget* w, const char* name) {
    return w ? w->findChild<T*>(QString::fromLatin1(name)) : nullptr;
}

// Step helpers.
Script::Step wait_window(const QString& title, QWidget** out) {
    // The capture copies the title and the address of the test's pointer. The step stores the
    // window through that address, where later steps read it, and a null result makes the script
    // try again.
    return [=] { return (*out = find_window(title)) != nullptr; };
}
// The action runs from a fresh zero-delay call, not inside the script's tick:
// a click that opens a message box then waits in that box's own loop while
// the script's timer keeps running.
Script::Step act(std::function<void()> f) {
    // Returns true before f has run, so the script moves on once the action is posted, not once it
    // is done. f returns void, which also lets it use the ASSERT macros.
    return [f] { QTimer::singleShot(0, qApp, f); return true; };
}
Script::Step gone(QWidget** w) {
    return [=] { return !(*w)->isVisible(); };
}
// Clicks `which` on the visible message box titled `title`, after checking its text.
Script::Step answer_box(const QString& title, const QString& text, QMessageBox::StandardButton which) {
    // Tries again until a message box with this title is visible. A wrong text only records a
    // failure; the box is still answered, so the blocked dialog call can go on.
    return [=] {
        auto* box = qobject_cast<QMessageBox*>(find_window(title));
        if (!box) return false;
        EXPECT_EQ(box->text(), text);
        QAbstractButton* b = box->button(which);
        EXPECT_NE(b, nullptr);
        // The click is posted with the button as its context, so it runs after this step has
        // returned and is dropped if the button is destroyed first.
        if (b) QTimer::singleShot(0, b, [b] { b->click(); });
        return true;
    };
}

// Gives each test a fresh root widget that the fixture never shows; the tests pass it to the
// dialogs as their parent. qt_app() has to come first, because a QWidget cannot be built without a
// QApplication.
class FeedbackDialogs : public ::testing::Test {
protected:
    void SetUp() override {
        qt_app();
        root = std::make_unique<QWidget>();
    }
    std::unique_ptr<QWidget> root;
};

}  // namespace

TEST(FeedbackDialogsMaths, Centring) {
    // Half of the space left over on each axis: (1920 - 420) / 2 = 750 and (1080 - 150) / 2 = 465.
    EXPECT_EQ(_center_position(1920, 1080, 420, 150), QPoint(750, 465));
    EXPECT_EQ(_center_position(1280, 800, 360, 140), QPoint(460, 330));
    // Odd remainders round down: 881 / 2 gives 440 and 581 / 2 gives 290.
    EXPECT_EQ(_center_position(1281, 801, 400, 220), QPoint(440, 290));
    // (300 - 401) / 2 is -50.5, which must become -51, while plain integer division would give
    // -50. The height, -50 / 2 = -25, is exact.
    EXPECT_EQ(_center_position(300, 100, 401, 150), QPoint(-51, -25));  // floor, not truncation
}

TEST_F(FeedbackDialogs, TextInputTrimsMasksAndConfirmsWithReturn) {
    QWidget* dlg = nullptr;
    // show_text_input_dialog() below does not return until the dialog closes, so everything that
    // needs the open window is checked from the script; only the result is checked afterwards.
    Script s({wait_window("Groq API Key", &dlg), act([&] {
                  QLineEdit* e = child<QLineEdit>(dlg, "entry");
                  ASSERT_NE(e, nullptr);
                  EXPECT_EQ(dlg->size(), QSize(420, 150));
                  QSize sc = dlg->screen()->size();
                  // The window itself sits at the centred position; a frame lies around it.
                  EXPECT_EQ(dlg->geometry().topLeft(), _center_position(sc.width(), sc.height(), 420, 150));
                  EXPECT_TRUE(dlg->windowFlags() & Qt::WindowStaysOnTopHint);
                  EXPECT_TRUE(dlg->isModal());
                  EXPECT_EQ(dlg->minimumSize(), dlg->maximumSize()) << "not resizable";
                  EXPECT_EQ(dlg->focusWidget(), e);
                  EXPECT_EQ(child<QLabel>(dlg, "prompt")->text(), "Paste your key:\nsecond line");
                  EXPECT_EQ(child<QPushButton>(dlg, "ok")->text(), "Store");
                  EXPECT_EQ(child<QPushButton>(dlg, "cancel")->text(), "Cancel");
                  type_text(e, "  abc  ");
                  EXPECT_EQ(e->text(), "  abc  ");
                  // Two spaces, three letters and two more spaces make seven asterisks. The field
                  // keeps the spaces as typed; they are trimmed only from the returned value.
                  EXPECT_EQ(e->displayText(), QString(7, '*')) << "the key is never shown";
                  send_key(e, Qt::Key_Return);
              })});
    auto r = show_text_input_dialog("Groq API Key", "Paste your key:\nsecond line", "", "Store", root.get());
    EXPECT_EQ(r, std::optional<std::string>("abc"));
    EXPECT_TRUE(s.finished());
}

TEST_F(FeedbackDialogs, TextInputAbsentCases) {
    // nullopt stands for a cancelled dialog as well as for a confirmed but blank entry, so the
    // caller cannot tell the two apart. Pre-filled text is trimmed like typed text: "  gsk_key  "
    // comes back as "gsk_key".
    struct Case {
        const char* name;
        const char* initial;
        std::function<void(QWidget*)> user;
        std::optional<std::string> want;
    } cases[] = {
        {"only spaces, Save", "", [](QWidget* d) {
             type_text(child<QLineEdit>(d, "entry"), "   ");
             child<QPushButton>(d, "ok")->click();
         }, std::nullopt},
        {"pre-filled, just Return", "  gsk_key  ", [](QWidget* d) {
             send_key(child<QLineEdit>(d, "entry"), Qt::Key_Return);
         }, "gsk_key"},
        {"Return on the Cancel button still confirms", "k", [](QWidget* d) {
             // The key goes to the Cancel button itself and must still return "k", so the dialog
             // has to handle Return before the button can take it as its own click.
             send_key(child<QPushButton>(d, "cancel"), Qt::Key_Return);
         }, "k"},
        {"typed, then Cancel", "", [](QWidget* d) {
             type_text(child<QLineEdit>(d, "entry"), "secret");
             child<QPushButton>(d, "cancel")->click();
         }, std::nullopt},
        {"typed, then closed from the title bar", "", [](QWidget* d) {
             type_text(child<QLineEdit>(d, "entry"), "secret");
             d->close();
         }, std::nullopt},
    };
    for (auto& k : cases) {
        // The pointer and the script are new in each round; a pointer kept from the round before
        // would refer to a dialog that has already ended.
        QWidget* dlg = nullptr;
        Script s({wait_window("Key", &dlg), act([&] { k.user(dlg); })});
        auto r = show_text_input_dialog("Key", "Prompt", k.initial, "Save", root.get());
        EXPECT_EQ(r, k.want) << k.name;
    }
}

TEST_F(FeedbackDialogs, TextInputWithoutRootMakesItsOwn) {
    QWidget* dlg = nullptr;
    Script s({wait_window("No Root", &dlg), act([&] {
                  // The call below passes no root, so this parent was made for the dialog. It must
                  // exist but stay hidden, or the user would see a second, empty window.
                  EXPECT_NE(dlg->parentWidget(), nullptr);
                  EXPECT_FALSE(dlg->parentWidget()->isVisible());
                  type_text(child<QLineEdit>(dlg, "entry"), "x");
                  child<QPushButton>(dlg, "ok")->click();
              })});
    EXPECT_EQ(show_text_input_dialog("No Root", "p"), std::optional<std::string>("x"));
}

TEST_F(FeedbackDialogs, SnippetTwoStepsKeepsContentExactly) {
    QWidget *trig = nullptr, *cont = nullptr;
    // One script covers both windows, because show_add_snippet_dialog() opens them one after the
    // other within a single call.
    Script s({wait_window("Add Snippet - Trigger", &trig), act([&] {
                  EXPECT_EQ(trig->size(), QSize(360, 140));
                  EXPECT_FALSE(trig->windowFlags() & Qt::WindowStaysOnTopHint);
                  EXPECT_EQ(child<QLabel>(trig, "prompt")->text(), "Enter trigger phrase (e.g., \"my email\"):");
                  EXPECT_EQ(child<QPushButton>(trig, "ok")->text(), "Next");
                  QLineEdit* e = child<QLineEdit>(trig, "entry");
                  EXPECT_EQ(e->echoMode(), QLineEdit::Normal);
                  // The trigger is trimmed and put in lower case: "  My Email " becomes "my
                  // email", both in the second window's prompt and in the result.
                  type_text(e, "  My Email ");
                  send_key(e, Qt::Key_Return);
              }),
              wait_window("Add Snippet - Content", &cont), act([&] {
                  EXPECT_EQ(cont->size(), QSize(400, 220));
                  EXPECT_EQ(child<QLabel>(cont, "prompt")->text(), "Enter text to paste when you say \"my email\":");
                  EXPECT_EQ(child<QPushButton>(cont, "ok")->text(), "Create Snippet");
                  auto* f = child<QPlainTextEdit>(cont, "content");
                  EXPECT_EQ(cont->focusWidget(), f);
                  type_text(f, "  me@example.org \n  Bye  ");  // Return starts a new line here
                  EXPECT_TRUE(cont->isVisible());
                  child<QPushButton>(cont, "ok")->click();
              })});
    auto r = show_add_snippet_dialog(root.get());
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->first, "my email");
    // Unlike the trigger, the content keeps its leading and trailing spaces and its line break.
    EXPECT_EQ(r->second, "  me@example.org \n  Bye  ");
}

TEST_F(FeedbackDialogs, SnippetEmptyTriggerIsRefusedInPlace) {
    QWidget* trig = nullptr;
    bool content_shown = false;
    // The click on OK opens a message box with its own event loop, so that action is still running
    // while the next step answers the box. The step after it then finds the trigger window open
    // again.
    Script s({wait_window("Add Snippet - Trigger", &trig),
              act([&] { type_text(child<QLineEdit>(trig, "entry"), "   "); child<QPushButton>(trig, "ok")->click(); }),
              answer_box("Invalid Trigger", "Trigger phrase cannot be empty.", QMessageBox::Ok),
              act([&] {
                  EXPECT_TRUE(trig->isVisible()) << "the first window stays open";
                  EXPECT_EQ(child<QLineEdit>(trig, "entry")->text(), "   ");
                  send_key(child<QLineEdit>(trig, "entry"), Qt::Key_Return);  // Return refuses too
              }),
              answer_box("Invalid Trigger", "Trigger phrase cannot be empty.", QMessageBox::Ok),
              act([&] {
                  // Looked up while the trigger window is still open. After the call has returned
                  // no dialog would be visible, and the check would prove nothing.
                  content_shown = find_window("Add Snippet - Content") != nullptr;
                  child<QPushButton>(trig, "cancel")->click();
              })});
    EXPECT_EQ(show_add_snippet_dialog(root.get()), std::nullopt);
    EXPECT_FALSE(content_shown);
    EXPECT_TRUE(s.finished());
}

TEST_F(FeedbackDialogs, SnippetBlankContentIsRefusedAndClosingGivesNothing) {
    QWidget *trig = nullptr, *cont = nullptr;
    // Spaces and line breaks alone count as empty content, although the same characters are kept
    // when there is other text around them.
    Script s({wait_window("Add Snippet - Trigger", &trig),
              act([&] { type_text(child<QLineEdit>(trig, "entry"), "sig"); child<QPushButton>(trig, "ok")->click(); }),
              wait_window("Add Snippet - Content", &cont),
              act([&] { type_text(child<QPlainTextEdit>(cont, "content"), "  \n \n  "); child<QPushButton>(cont, "ok")->click(); }),
              answer_box("Invalid Content", "Snippet content cannot be empty.", QMessageBox::Ok),
              act([&] {
                  // A refusal leaves both the window and the typed text as they were, so the user
                  // can correct the entry.
                  EXPECT_TRUE(cont->isVisible());
                  EXPECT_EQ(child<QPlainTextEdit>(cont, "content")->toPlainText(), "  \n \n  ");
                  cont->close();  // from the title bar: no half-made snippet
              })});
    EXPECT_EQ(show_add_snippet_dialog(root.get()), std::nullopt);
    EXPECT_TRUE(s.finished());
}

TEST_F(FeedbackDialogs, DeleteConfirmationAnswers) {
    // Only Yes confirms the deletion; closing the box without choosing a button counts as No.
    struct Case {
        std::function<void(QMessageBox*)> user;
        bool want;
    } cases[] = {
        {[](QMessageBox* b) { b->button(QMessageBox::Yes)->click(); }, true},
        {[](QMessageBox* b) { b->button(QMessageBox::No)->click(); }, false},
        {[](QMessageBox* b) { b->close(); }, false},
    };
    for (auto& k : cases) {
        QWidget* box = nullptr;
        Script s({wait_window("Delete Snippet", &box), act([&] {
                      auto* mb = qobject_cast<QMessageBox*>(box);
                      ASSERT_NE(mb, nullptr);
                      EXPECT_EQ(mb->text(), "Delete snippet \"my email\"?\n\nThis cannot be undone.");
                      k.user(mb);
                  })});
        EXPECT_EQ(show_delete_confirmation("my email", root.get()), k.want);
    }
}

TEST_F(FeedbackDialogs, AlertIsCentredOnTheScreenAndReturnsWhenDismissed) {
    // The hidden root sits at the screen's corner; the box still shows in the
    // middle of the screen, like the platform's own boxes.
    QWidget* box = nullptr;
    // The second step only reads the geometry and opens nothing, so it can run inside the tick
    // without act(). It comes before answer_box(), whose click closes the box.
    Script s({wait_window("No API Key", &box),
              [&] {
                  QRect screen = box->screen()->geometry();
                  // The slack of three pixels allows for rounding, since QRect::center() gives
                  // whole pixels.
                  EXPECT_LE(std::abs(box->geometry().center().x() - screen.center().x()), 3);
                  EXPECT_LE(std::abs(box->geometry().center().y() - screen.center().y()), 3);
                  return true;
              },
              answer_box("No API Key", "Set your key first.", QMessageBox::Ok)});
    show_alert("No API Key", "Set your key first.", root.get());
    EXPECT_TRUE(s.finished());
}

TEST_F(FeedbackDialogs, FromAnotherThreadTheDialogRunsOnTheUiThread) {
    QThread* ui = QThread::currentThread();
    std::atomic<bool> done{false};
    std::optional<std::string> got;
    // Starts as true so that the No answer has to change it; otherwise a call that never stored
    // its result would pass.
    bool confirmed = true;
    QThread* built_on = nullptr;
    QWidget* dlg = nullptr;
    Script s({wait_window("Threaded", &dlg), act([&] {
                  built_on = dlg->thread();
                  // The worker sets done only after both of its calls have returned, so it must
                  // still be false while the first dialog is open.
                  EXPECT_FALSE(done.load()) << "the caller waits for the dialog";
                  type_text(child<QLineEdit>(dlg, "entry"), " from worker ");
                  child<QPushButton>(dlg, "ok")->click();
              }),
              answer_box("Delete Snippet", "Delete snippet \"x\"?\n\nThis cannot be undone.", QMessageBox::No)});
    std::thread worker([&] {
        got = show_text_input_dialog("Threaded", "p", "", "Save", root.get());
        confirmed = show_delete_confirmation("x", root.get());
        // Set last, after both results are written. The test reads those results only after
        // join(), so they need no lock of their own.
        done = true;
    });
    // This thread has to keep handling events, because the dialogs the worker asks for run here.
    // Joining straight away would leave each side waiting for the other.
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done && std::chrono::steady_clock::now() < end) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    worker.join();
    EXPECT_EQ(built_on, ui);
    EXPECT_EQ(got, std::optional<std::string>("from worker"));
    EXPECT_FALSE(confirmed);
}

TEST_F(FeedbackDialogs, RunOnRootCarriesResultsAndErrors) {
    QThread* ui = QThread::currentThread();
    std::atomic<bool> done{false};
    int value = 0;
    bool on_ui = false;
    std::string error;
    std::thread worker([&] {
        // The lambda runs on the UI thread while the worker waits, and its return value comes back
        // through _run_on_root(). Writing to locals of this test is fine because the worker is
        // joined before they go.
        value = _run_on_root(root.get(), [&] { on_ui = QThread::currentThread() == ui; return 42; });
        try {
            // A null root is accepted, and an exception thrown on the UI thread has to reach the
            // calling thread with its message. The return type is written out because a lambda
            // that only throws would be deduced as void.
            _run_on_root(nullptr, []() -> int { throw std::runtime_error("boom"); });
        } catch (const std::exception& e) {
            error = e.what();
        }
        done = true;
    });
    while (!done) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    worker.join();
    EXPECT_EQ(value, 42);
    EXPECT_TRUE(on_ui);
    EXPECT_EQ(error, "boom");
    // No event loop is running at this point, so queueing the function and waiting for it would
    // never end. It has to be called directly.
    EXPECT_EQ(_run_on_root(root.get(), [] { return 7; }), 7);  // on the UI thread: at once
}

// The content is kept exactly as typed or pasted: no-break spaces, line and
// paragraph separators and tabs (Ctrl+Tab) stay what they are.
TEST_F(FeedbackDialogs, SnippetContentKeepsSeparatorsAndTabMovesTheFocus) {
    const QString nbsp(QChar(0x00A0)), ls(QChar(0x2028)), ps(QChar(0x2029));
    QWidget *trig = nullptr, *cont = nullptr;
    Script s({wait_window("Add Snippet - Trigger", &trig),
              act([&] { type_text(child<QLineEdit>(trig, "entry"), "sig"); send_key(child<QLineEdit>(trig, "entry"), Qt::Key_Return); }),
              wait_window("Add Snippet - Content", &cont), act([&] {
                  EXPECT_TRUE(cont->windowFlags() & Qt::WindowStaysOnTopHint) << "above other windows";
                  auto* f = child<QPlainTextEdit>(cont, "content");
                  // A single key event carries five characters: a, no-break space, b, line
                  // separator, c.
                  send_key(f, 0, "a" + nbsp + "b" + ls + "c");
                  send_key(f, 0, ps);  // a paragraph separator typed through an input method
                  // The pasted text holds both a paragraph separator and an ordinary newline, and
                  // the result must keep them apart.
                  QApplication::clipboard()->setText("d" + ps + "e\nf");
                  f->paste();
                  QKeyEvent ctrl_tab(QEvent::KeyPress, Qt::Key_Tab, Qt::ControlModifier, "\t");
                  QCoreApplication::sendEvent(f, &ctrl_tab);
                  EXPECT_EQ(cont->focusWidget(), f) << "Ctrl+Tab types a tab";
                  // Tab goes to the buttons; the dialog is finished from the keyboard.
                  QKeyEvent tab(QEvent::KeyPress, Qt::Key_Tab, Qt::NoModifier, "\t");
                  QCoreApplication::sendEvent(f, &tab);
                  // Cancel comes before OK in the tab order, so a second Tab is needed, sent to
                  // the button that now has the focus.
                  EXPECT_EQ(cont->focusWidget(), child<QPushButton>(cont, "cancel"));
                  QKeyEvent tab2(QEvent::KeyPress, Qt::Key_Tab, Qt::NoModifier, "\t");
                  QCoreApplication::sendEvent(cont->focusWidget(), &tab2);
                  QWidget* ok = child<QPushButton>(cont, "ok");
                  EXPECT_EQ(cont->focusWidget(), ok);
                  // Space clicks the focused button when the key is released, which send_key()
                  // also sends.
                  send_key(ok, Qt::Key_Space, " ");
              })});
    auto r = show_add_snippet_dialog(root.get());
    ASSERT_TRUE(r.has_value());
    // In order: the typed text, the typed paragraph separator, the pasted text, and the tab from
    // Ctrl+Tab. QPlainTextEdit::toPlainText() turns no-break spaces into spaces and both
    // separators into newlines, so its string alone cannot give this result.
    EXPECT_EQ(QString::fromStdString(r->second), "a" + nbsp + "b" + ls + "c" + ps + "d" + ps + "e\nf\t");
    EXPECT_TRUE(s.finished());
}

// Every dialog is a fixed box: a close button, nothing to maximise.
TEST_F(FeedbackDialogs, FixedBoxesOfferNoMaximise) {
    auto fixed = [](QWidget* w) {
        EXPECT_FALSE(w->windowFlags() & Qt::WindowMaximizeButtonHint) << w->windowTitle().toStdString();
        EXPECT_TRUE(w->windowFlags() & Qt::WindowCloseButtonHint) << w->windowTitle().toStdString();
    };
    // One script serves the three blocking calls below. Between two calls no event loop runs, so
    // the script simply waits at its next wait_window() step until the next dialog opens.
    QWidget *key = nullptr, *trig = nullptr, *cont = nullptr, *alert = nullptr;
    Script s({wait_window("Groq API Key", &key), act([&] { fixed(key); key->close(); }),
              wait_window("Add Snippet - Trigger", &trig),
              act([&] { fixed(trig); type_text(child<QLineEdit>(trig, "entry"), "x"); child<QPushButton>(trig, "ok")->click(); }),
              wait_window("Add Snippet - Content", &cont), act([&] { fixed(cont); cont->close(); }),
              wait_window("Info", &alert), act([&] { fixed(alert); alert->close(); })});
    EXPECT_EQ(show_text_input_dialog("Groq API Key", "p", "", "Save", root.get()), std::nullopt);
    EXPECT_EQ(show_add_snippet_dialog(root.get()), std::nullopt);
    show_alert("Info", "text", root.get());
    EXPECT_TRUE(s.finished());
}

// The trigger phrase is shown as typed, markup and blank lines included, and
// Return answers No.
TEST_F(FeedbackDialogs, DeleteConfirmationIsPlainTextAndDefaultsToNo) {
    // With Qt's automatic text format, the tags in this trigger would make the box show bold text
    // instead of the characters themselves.
    const std::string trigger = "<b>x</b> & y";
    QWidget* box = nullptr;
    Script s({wait_window("Delete Snippet", &box), act([&] {
                  auto* mb = qobject_cast<QMessageBox*>(box);
                  ASSERT_NE(mb, nullptr);
                  EXPECT_EQ(mb->textFormat(), Qt::PlainText);
                  EXPECT_EQ(mb->text(), "Delete snippet \"<b>x</b> & y\"?\n\nThis cannot be undone.");
                  EXPECT_EQ(mb->defaultButton(), mb->button(QMessageBox::No));
                  EXPECT_FALSE(mb->windowFlags() & Qt::WindowMaximizeButtonHint);
                  // The key goes to the box and not to a button, so the default button, No,
                  // decides the answer.
                  send_key(mb, Qt::Key_Return);
              })});
    EXPECT_FALSE(show_delete_confirmation(trigger, root.get()));
    EXPECT_TRUE(s.finished());
}

TEST_F(FeedbackDialogs, VocabularyEditsBothListsAndPicksFromAResult) {
    QWidget* dlg = nullptr;
    const Vocabulary current{{"Cyrille"}, {{"vanilla", "Vineela"}}};
    Script s({wait_window("Vocabulary", &dlg),
              act([&] {
                  // Each list is shown with a newline after its last entry, which leaves an empty
                  // line ready for the next one.
                  EXPECT_EQ(child<QPlainTextEdit>(dlg, "words")->toPlainText(), "Cyrille\n");
                  EXPECT_EQ(child<QPlainTextEdit>(dlg, "replacements")->toPlainText(), "vanilla \u2192 Vineela\n");
                  auto* pick = child<QPlainTextEdit>(dlg, "pick");
                  ASSERT_NE(pick, nullptr);
                  EXPECT_EQ(pick->toPlainText(), "deploy it with and eight n on cube");
                  // A selected phrase becomes a word; nothing selected adds nothing.
                  child<QPushButton>(dlg, "add_word")->click();
                  // textCursor() returns a copy, so moving c selects nothing in the widget until
                  // setTextCursor() hands it back.
                  QTextCursor c = pick->textCursor();
                  // Positions count from 0 and lie between characters: "deploy it with " is 15
                  // characters long, so 15 to 26 covers "and eight n". In the same way, 30 to 34
                  // below covers "cube".
                  c.setPosition(15);
                  c.setPosition(26, QTextCursor::KeepAnchor);
                  pick->setTextCursor(c);
                  child<QPushButton>(dlg, "add_replacement")->click();
                  // add_replacement enters the selection as the heard side and leaves the cursor
                  // where the written side goes, so typing "n8n" completes the pair expected at
                  // the end.
                  type_text(child<QPlainTextEdit>(dlg, "replacements"), "n8n");
                  c.setPosition(30);
                  c.setPosition(34, QTextCursor::KeepAnchor);
                  pick->setTextCursor(c);
                  child<QPushButton>(dlg, "add_word")->click();
                  child<QPushButton>(dlg, "add_word")->click();  // listed once
                  EXPECT_EQ(child<QPlainTextEdit>(dlg, "words")->toPlainText(), "Cyrille\ncube");
                  child<QPushButton>(dlg, "ok")->click();
              })});
    std::optional<Vocabulary> got = show_vocabulary_dialog(current, "deploy it with and eight n on cube", root.get());
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->words, (std::vector<std::string>{"Cyrille", "cube"}));
    EXPECT_EQ(got->replacements, (std::vector<Replacement>{{"vanilla", "Vineela"}, {"and eight n", "n8n"}}));
    EXPECT_TRUE(s.finished());
}

TEST_F(FeedbackDialogs, VocabularyRefusesAMalformedPairInPlaceAndCancelGivesNothing) {
    QWidget* dlg = nullptr;
    Script s({wait_window("Vocabulary", &dlg),
              act([&] {
                  EXPECT_EQ(child<QPlainTextEdit>(dlg, "pick"), nullptr);  // no result to pick from
                  child<QPlainTextEdit>(dlg, "replacements")->setPlainText("a -> b\nno arrow here");
                  child<QPushButton>(dlg, "ok")->click();
              }),
              answer_box("Invalid Replacement", "Line 2 is not of the form \"heard \u2192 written\": no arrow here",
                         QMessageBox::Ok),
              act([&] {
                  EXPECT_TRUE(dlg->isVisible());
                  // The text stays exactly as entered; even the valid "->" is not rewritten as the
                  // arrow the dialog itself uses.
                  EXPECT_EQ(child<QPlainTextEdit>(dlg, "replacements")->toPlainText(), "a -> b\nno arrow here");
                  child<QPushButton>(dlg, "cancel")->click();
              })});
    EXPECT_EQ(show_vocabulary_dialog({}, "", root.get()), std::nullopt);
    EXPECT_TRUE(s.finished());
}
