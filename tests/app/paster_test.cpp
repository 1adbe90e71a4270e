// Paste, selection capture and undo against the scriptable keyboard and
// clipboard.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <thread>

#include "quindra_win/platform/clipboard.h"
#include "quindra_win/platform/fake/clipboard_fake.h"
#include "quindra_win/platform/fake/foreground_fake.h"
#include "quindra_win/platform/fake/keyboard_fake.h"
#include "quindra_win/platform/fake/toast_fake.h"
#include "quindra_win/utils/hotkey.h"
#include "quindra_win/ui/delivery.h"
#include "quindra_win/ui/desktop_guidance.h"
#include "quindra_win/ui/notifications.h"
#include "quindra_win/ui/paster.h"

namespace quindra {
namespace {

namespace fake = platform::fake;
using Clock = std::chrono::steady_clock;

// Seconds as a double, so that results compare directly with bounds such as 0.3.
double since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// Fixture around the global fakes. Its chord hook runs while a chord is being sent, which lets a
// test see what the clipboard held at that moment and not just what was left afterwards. Tests
// with a table of cases call SetUp again for each case to empty the logs; that does not clear the
// selection member.
class Paster : public ::testing::Test {
protected:
    void SetUp() override {
        fake::reset_keyboard();
        fake::reset_clipboard();
        // The edit keys live in the foreground fake, which neither reset above is asked to clear,
        // so a terminal style from an earlier case would otherwise linger.
        set_edit_keys({});
        // Notes about ignored key releases outlive a paste for a while and would otherwise leak
        // into the next case.
        _clear_ignored_key_ups();
        // Set directly and not through a clipboard write, so the log of writes still starts empty.
        fake::clipboard().text = "old";
        fake::keyboard().on_chord = [this](const std::string& chord) {
            chord_time = Clock::now();
            clipboard_at_chord = fake::clipboard().text;
            // Plays the application's part in a copy. With an empty selection the clipboard stays
            // as it was, as when nothing is selected, and other chords such as ctrl+shift+c copy
            // nothing here.
            if (chord == "ctrl+c" && !selection.empty()) fake::clipboard().text = selection;
        };
    }
    static void set_edit_keys(platform::EditKeys keys) {
        std::lock_guard lock(fake::foreground().mutex);
        fake::foreground().edit_keys = std::move(keys);
    }
    std::vector<std::string> writes() { return fake::clipboard().writes; }
    std::vector<std::string> sent() { return fake::keyboard().sent; }

    std::string selection;  // what the "application" copies on Ctrl+C
    Clock::time_point chord_time;
    std::string clipboard_at_chord;
};

// The space is added when it is asked for, the text is not empty and its first character is not
// already a space. A tab or line break does not count as one, so "\tx" becomes " \tx" while " hi"
// stays as it is.
TEST_F(Paster, LeadingSpaceRule) {
    struct {
        std::string text;
        bool space;
        std::string pasted;
    } cases[] = {{"hello", true, " hello"}, {" hi", true, " hi"},   {"\tx", true, " \tx"},
                 {"\nx", true, " \nx"},     {"", true, ""},         {"hello", false, "hello"},
                 {" x", false, " x"},       {"", false, ""}};
    for (auto& c : cases) {
        SetUp();
        paste_text(c.text, c.space);
        EXPECT_EQ(clipboard_at_chord, c.pasted) << c.text;
        EXPECT_EQ(sent(), std::vector<std::string>{"chord:ctrl+v"}) << c.text;
        // Two writes in this order: the text to paste, then the old content put back.
        EXPECT_EQ(writes(), (std::vector<std::string>{c.pasted, "old"})) << c.text;
        EXPECT_EQ(fake::clipboard().text, "old");
    }
}

// Pasted text never drives the target: control characters go everywhere;
// into a terminal no line break is left to run a command.
TEST_F(Paster, ControlCharactersAndTerminalLineBreaks) {
    using namespace std::string_literals;
    // In a terminal a run-on "\r\n" counts as one break and becomes one space, and breaks at the
    // end are dropped: "a\r\nb\nc\rd\r\n\n" gives " a b c d". Filtering goes by character and not
    // by byte: the two-byte control \xc2\x9b disappears, while \xc2\xa0 and \xc3\xa9, which share
    // the same byte range, survive. Removing the escape character leaves its printable tail, such
    // as "[0m", as plain text.
    struct {
        std::string text;
        std::string elsewhere, terminal;
    } cases[] = {
        {"touch x\n", " touch x\n", " touch x"},
        {"a\r\nb\nc\rd\r\n\n", " a\r\nb\nc\rd\r\n\n", " a b c d"},
        {"abc\0def"s, " abcdef", " abcdef"},
        {"\x1b]0;owned\x07red\x1b[0m", " ]0;ownedred[0m", " ]0;ownedred[0m"},
        {"tab\tkept\x7f", " tab\tkept", " tab\tkept"},
        {"c1\xc2\x9b" "31m \xc2\xa0nbsp \xc3\xa9", " c131m \xc2\xa0nbsp \xc3\xa9", " c131m \xc2\xa0nbsp \xc3\xa9"},
    };
    // A window of unseen style might be a terminal, so it gets the stricter text; Standard alone
    // keeps its line breaks.
    for (auto style : {platform::EditKeys::Style::Standard, platform::EditKeys::Style::Terminal,
                       platform::EditKeys::Style::PrimaryTerminal, platform::EditKeys::Style::Unseen}) {
        for (auto& c : cases) {
            SetUp();
            platform::EditKeys keys;
            keys.style = style;
            set_edit_keys(keys);
            paste_text(c.text);
            EXPECT_EQ(clipboard_at_chord, style == platform::EditKeys::Style::Standard ? c.elsewhere : c.terminal)
                << c.text << " style " << static_cast<int>(style);
        }
    }
    // Nothing but control characters: nothing is pasted at all.
    SetUp();
    // The s suffix keeps the zero byte inside the string; a plain literal would end at it. Leading
    // space is on by default, yet not even that space goes out by itself.
    paste_text("\x1b\x07\0"s);
    EXPECT_EQ(sent(), std::vector<std::string>{});
}

// Ctrl+V goes out as soon as the write is confirmed (no settling time),
// after the paste was announced; the old content comes back once the window
// in front has read ours, or after 0.3 s where that is not seen.
TEST_F(Paster, PasteTimings) {
    // With no read seen, the old content returns after the full 0.3 s. A read at 0.02 s ends the
    // wait early, hence the upper bound of 0.2. A read at 0.5 s comes after the 0.3 s limit, so
    // that case has the same bounds as the first.
    struct {
        double read_after;  // < 0: the read is not seen
        double min_after_chord, max_after_chord;
    } cases[] = {{-1, 0.3, 0.6}, {0.02, 0.02, 0.2}, {0.5, 0.3, 0.6}};
    for (const auto& c : cases) {
        SetUp();
        fake::clipboard().paste_read_after = c.read_after;
        // Starts at a value no count can have, so the check below also fails if the chord is never
        // sent.
        int expected_at_chord = -1;
        fake::keyboard().on_chord = [&](const std::string&) {
            chord_time = Clock::now();
            expected_at_chord = fake::clipboard().expected_pastes;
        };
        auto t0 = Clock::now();
        paste_text("hello");
        double total = since(t0);
        double before_chord = std::chrono::duration<double>(chord_time - t0).count();
        EXPECT_LT(before_chord, 0.05) << c.read_after;
        EXPECT_EQ(expected_at_chord, 1) << "announced before the chord";
        // The total less the time before the chord is the wait for the read plus the restore.
        EXPECT_GE(total - before_chord, c.min_after_chord) << c.read_after;
        EXPECT_LT(total - before_chord, c.max_after_chord) << c.read_after;
        EXPECT_EQ(writes(), (std::vector<std::string>{" hello", "old"}));
    }
}

TEST_F(Paster, StrayModifiersAreIgnoredThenReleasedInOrder) {
    auto& k = fake::keyboard();
    // Right ctrl stands for the held hotkey: it must get neither a release nor a note, while the
    // other three get both.
    k.pressed = {"right alt", "shift", "right ctrl", "left windows"};
    k.unresolved = {"right shift"};
    std::map<std::string, bool> ignored;  // at the moment Ctrl+V goes out
    HotkeyTime at = 0;
    k.on_chord = [&](const std::string&) {
        // Taken inside the hook because the notes expire; asking after paste_text returns would
        // add the wait for the read to their age.
        at = _hotkey_now();
        for (const char* n : {"shift", "right alt", "left windows", "alt", "right ctrl"})
            ignored[n] = _key_up_ignored(n, at);
    };
    paste_text("x");
    // The releases follow a fixed order and not the order in which the keys are listed above.
    EXPECT_EQ(sent(), (std::vector<std::string>{"up:shift", "up:right alt", "up:left windows",
                                                "chord:ctrl+v"}));
    // "alt" was not pressed, so it gets no note even though "right alt" does.
    EXPECT_EQ(ignored, (std::map<std::string, bool>{{"shift", true},
                                                    {"right alt", true},
                                                    {"left windows", true},
                                                    {"alt", false},
                                                    {"right ctrl", false}}));
    EXPECT_TRUE(k.pressed.count("right ctrl"));  // the hotkey stays down
    // A note must lapse, or a later genuine release of shift by the user would be swallowed.
    EXPECT_FALSE(_key_up_ignored("shift", at + 310'000'000));
}

TEST_F(Paster, WhereTheHookNeverReportsOurKeysNothingIsNotedAsOurs) {
    // A note would only hide the user's own key (a real release of the held
    // hotkey, a real "v" typed while it is held).
    auto& k = fake::keyboard();
    k.own_keys_reported = false;
    k.pressed = {"right alt", "shift"};
    // The terminal style makes the chord ctrl+shift+v, so the paste both releases a held shift and
    // presses one of its own.
    set_edit_keys({platform::EditKeys::Style::Terminal, "cmd.exe"});
    paste_text("x");
    // The keys are sent just the same; what changes is that no notes are kept about them.
    EXPECT_EQ(sent(), (std::vector<std::string>{"up:shift", "up:right alt", "chord:ctrl+shift+v"}));
    const HotkeyTime now = _hotkey_now();
    for (const char* n : {"shift", "right alt", "v"}) {
        EXPECT_FALSE(_key_up_ignored(n, now)) << n;
        EXPECT_FALSE(_own_key_down(n, now)) << n;
    }
}

TEST_F(Paster, ReleaseFailureEndsThePasteAfterTheIgnoreEntries) {
    fake::keyboard().pressed = {"shift"};
    fake::keyboard().fail_key_up = true;
    EXPECT_THROW(paste_text("x"), platform::KeyboardError);
    // The note is made before the release is sent, so it exists even though the release threw. The
    // other order would leave a moment in which our own release could be taken for the user's.
    EXPECT_TRUE(_key_up_ignored("shift", _hotkey_now()));
    EXPECT_TRUE(sent().empty());
    // The text was already on the clipboard by then, which shows that the write comes before the
    // release of modifiers.
    EXPECT_EQ(writes(), std::vector<std::string>{" x"});  // old text not put back
}

TEST_F(Paster, PasteToleratesReadAndRestoreFailures) {
    // The content to save cannot be read, so the paste goes ahead and puts back an empty text in
    // its place.
    fake::clipboard().fail_read = true;
    paste_text("x");
    EXPECT_EQ(writes(), (std::vector<std::string>{" x", ""}));

    SetUp();
    // One write is let through, the pasted text, and the next fails. By then the chord has gone
    // out, so the error is not passed on.
    fake::clipboard().fail_writes_after = 1;  // the restore fails
    EXPECT_NO_THROW(paste_text("x"));
    EXPECT_EQ(sent(), std::vector<std::string>{"chord:ctrl+v"});
}

// Every format comes back after a paste and a capture; a clipboard that
// another program changed during the paste keeps its new content.
TEST_F(Paster, WholeClipboardComesBackUnlessChangedMeanwhile) {
    // The explicit length of 6 keeps the zero byte in the second format's data, so a copy that
    // stops at a zero byte would be noticed.
    const std::vector<platform::ClipboardFormat> formats = {
        {"text/html", "text/html", 8, "<b>old</b>"}, {"image/png", "image/png", 8, std::string("\x89PNG\0\1", 6)}};
    for (bool capture : {false, true}) {
        SetUp();
        fake::clipboard().extra = formats;
        // Matters to the capture run alone, since the fixture's hook copies it on ctrl+c and a
        // paste sends ctrl+v.
        selection = "sel";
        if (capture)
            get_selected_text();
        else
            paste_text("x");
        EXPECT_EQ(fake::clipboard().text, "old");
        ASSERT_EQ(fake::clipboard().extra.size(), 2u);
        EXPECT_EQ(fake::clipboard().extra[1].data, formats[1].data);
    }
    SetUp();
    // Replaces the fixture's hook to act as another program that copies between our chord and the
    // restore.
    fake::keyboard().on_chord = [](const std::string&) {
        std::lock_guard lock(fake::clipboard().mutex);
        fake::clipboard().text = "copied by the user";
        fake::clipboard().changed_by_other = true;
    };
    paste_text("x");
    EXPECT_EQ(fake::clipboard().text, "copied by the user");
    // The restore is still counted once although the text stays, so a foreign change does not make
    // the paste skip that step.
    EXPECT_EQ(fake::clipboard().restores, 1);
}

TEST_F(Paster, PasteWriteOrChordFailureReachesTheCaller) {
    fake::clipboard().fail_write = true;
    EXPECT_THROW(paste_text("x"), platform::ClipboardError);
    // Without this stop, ctrl+v would paste whatever the clipboard held before.
    EXPECT_TRUE(sent().empty());

    SetUp();
    fake::keyboard().fail_chord = true;
    EXPECT_THROW(paste_text("x"), platform::KeyboardError);
    // A single write means no restore followed the failed chord, so the text is still on the
    // clipboard.
    EXPECT_EQ(writes(), std::vector<std::string>{" x"});
}

TEST_F(Paster, CaptureReturnsSelectionAndRestores) {
    selection = "the selection";
    // Shift has to come up first, or the application would receive ctrl+shift+c; the held right
    // ctrl stays down.
    fake::keyboard().pressed = {"shift", "right ctrl"};
    auto t0 = Clock::now();
    EXPECT_EQ(get_selected_text(), "the selection");
    double took = since(t0);
    // Clearing first is what lets any text found afterwards count as the new copy and not as the
    // old content.
    EXPECT_EQ(clipboard_at_chord, "");  // cleared before Ctrl+C
    EXPECT_EQ(sent(), (std::vector<std::string>{"up:shift", "chord:ctrl+c"}));
    EXPECT_EQ(writes(), (std::vector<std::string>{"", "old"}));
    EXPECT_EQ(fake::clipboard().text, "old");
    // The settle after the release of stray modifiers, none after the write.
    EXPECT_GE(std::chrono::duration<double>(chord_time - t0).count(), 0.05);
    EXPECT_LT(std::chrono::duration<double>(chord_time - t0).count(), 0.1);
    EXPECT_LT(took, 0.4);  // the first poll finds it
}

TEST_F(Paster, CaptureWithNothingSelectedGivesEmptyAfterTheDeadline) {
    auto t0 = Clock::now();
    EXPECT_EQ(get_selected_text(), "");
    double took = since(t0);
    // 0.05 + 0.5 = 0.55. The settling time applies here although no modifier was held.
    EXPECT_GE(took, 0.55);  // the settle after the modifiers, then the 0.5 s deadline
    EXPECT_LT(took, 0.85);
    EXPECT_EQ(fake::clipboard().text, "old");
    EXPECT_GE(fake::clipboard().reads, 1 + 9);  // the save, then the polls
}

TEST_F(Paster, CaptureMissesALateCopy) {
    std::thread late;
    fake::keyboard().on_chord = [&](const std::string&) {
        late = std::thread([] {
            // 700 ms lies beyond the 0.5 s deadline, so the capture has already given up when this
            // text arrives.
            std::this_thread::sleep_for(std::chrono::milliseconds(700));
            std::lock_guard lock(fake::clipboard().mutex);
            fake::clipboard().text = "late";
        });
    };
    EXPECT_EQ(get_selected_text(), "");
    // Joined before the thread object goes out of scope, since destroying a joinable thread ends
    // the program.
    late.join();
}

TEST_F(Paster, CaptureFailuresReachTheCaller) {
    // Unlike a paste, a capture stops when the old content cannot be saved: it is about to clear
    // the clipboard and could not put that content back.
    fake::clipboard().fail_read = true;
    EXPECT_THROW(get_selected_text(), platform::ClipboardError);
    EXPECT_TRUE(sent().empty());

    SetUp();
    fake::clipboard().fail_writes_after = 1;  // clearing works, the restore fails
    selection = "s";
    EXPECT_THROW(get_selected_text(), platform::ClipboardError);
}

TEST_F(Paster, UndoSendsOnlyCtrlZ) {
    fake::keyboard().pressed = {"shift", "alt"};
    undo();
    // Held shift and alt are left alone: no release is sent for them, and the clipboard is neither
    // read nor written.
    EXPECT_EQ(sent(), std::vector<std::string>{"chord:ctrl+z"});
    EXPECT_TRUE(writes().empty());
    EXPECT_EQ(fake::clipboard().reads, 0);
}

TEST_F(Paster, ClipboardReadAndWrite) {
    EXPECT_EQ(get_clipboard_content(), "old");
    set_clipboard_content("new");
    EXPECT_EQ(get_clipboard_content(), "new");
    set_clipboard_content("");
    EXPECT_EQ(get_clipboard_content(), "");
    // One read for each of the three gets; setting the content reads nothing.
    EXPECT_EQ(fake::clipboard().reads, 3);
}

// In terminals: their own paste and copy chords, PRIMARY for xterm and
// urxvt, and never Ctrl+C, Ctrl+V or Ctrl+Z.
TEST_F(Paster, TerminalsGetTheirOwnChordsAndNoUndo) {
    using Style = platform::EditKeys::Style;
    // An empty capture_sent means the selection is read straight from PRIMARY, with no copy chord.
    // An empty primary_writes means a paste leaves PRIMARY untouched.
    struct {
        Style style;
        std::vector<std::string> paste_sent;
        std::vector<std::string> primary_writes;
        std::vector<std::string> capture_sent;
    } cases[] = {
        {Style::Standard, {"chord:ctrl+v"}, {}, {"chord:ctrl+c"}},
        {Style::Terminal, {"chord:ctrl+shift+v"}, {}, {"chord:ctrl+shift+c"}},
        // The user's selection in xterm is put back after the paste.
        {Style::PrimaryTerminal, {"chord:shift+insert"}, {" hi", "user's selection"}, {}},
        // A window that cannot be told (GNOME's Wayland ones): both selections
        // hold the text for Shift+Insert, the selection is PRIMARY, no undo.
        {Style::Unseen, {"chord:shift+insert"}, {" hi", "user's selection"}, {}},
    };
    for (auto& c : cases) {
        SetUp();
        set_edit_keys({c.style, c.style == Style::Standard ? "" : "xterm"});
        fake::clipboard().primary = "user's selection";
        paste_text("hi");
        EXPECT_EQ(sent(), c.paste_sent);
        // The regular clipboard holds the text in all four styles, including those that also write
        // PRIMARY.
        EXPECT_EQ(clipboard_at_chord, " hi");
        EXPECT_EQ(fake::clipboard().primary_writes, c.primary_writes);
        EXPECT_EQ(fake::clipboard().text, "old");

        // Empties the list of sent keys so that the capture's chords are compared without the
        // paste's.
        fake::reset_keyboard();
        fake::clipboard().primary = "selected in xterm";
        std::string got = get_selected_text();
        EXPECT_EQ(sent(), c.capture_sent);
        // The two styles that copy by chord are not compared, because the fixture's selection is
        // empty and nothing is copied.
        if (c.style == Style::PrimaryTerminal || c.style == Style::Unseen) EXPECT_EQ(got, "selected in xterm");

        fake::reset_keyboard();
        undo();
        // Ctrl+Z in a terminal usually suspends the running program instead of undoing anything.
        EXPECT_EQ(sent(), c.style == Style::Standard ? std::vector<std::string>{"chord:ctrl+z"}
                                                     : std::vector<std::string>{});
    }
}

// Where a result's paste goes: the recording's window while it has the
// focus, the tray menu's window brought forward while it exists, and never
// into a window that drops our keys; otherwise the clipboard and a toast.
TEST_F(Paster, DeliveryGoesOnlyWhereTheTextWasMeantFor) {
    using namespace std::chrono_literals;
    // A window of 0 names no target, so the text goes wherever the focus is. Otherwise, without
    // activate, the target must already have the focus: 5 against 7 ends in the window-changed
    // toast. With activate the same numbers lead to a paste, because window 5 is brought forward
    // first.
    struct {
        const char* what;
        std::uint64_t window;
        bool activate;
        std::uint64_t focused;
        bool gone, elevated;
        const char* toast;  // nullptr: pasted
        bool keys_reach = true;
    } cases[] = {
        {"no window named", 0, false, 7, false, false, nullptr},
        {"the desktop lets no key of ours through", 5, false, 5, false, false, COPIED_NOT_PASTED_TITLE, false},
        {"the recording's window in front", 5, false, 5, false, false, nullptr},
        {"the focus moved on", 5, false, 7, false, false, WINDOW_CHANGED_TITLE},
        {"the menu's window brought forward", 5, true, 7, false, false, nullptr},
        {"the menu's window closed", 5, true, 7, true, false, WINDOW_CHANGED_TITLE},
        {"an administrator's window in front", 0, false, 7, false, true, ELEVATED_WINDOW_TITLE},
        {"the menu's window is an administrator's", 5, true, 7, false, true, ELEVATED_WINDOW_TITLE},
    };
    for (auto& c : cases) {
        SetUp();
        platform::fake::reset_toasts();
        {
            auto& f = fake::foreground();
            // Held for this block alone, so that it is free again before deliver_paste works with
            // the same fake. These fields are set for each case because SetUp resets no more of
            // the foreground than its edit keys.
            std::lock_guard lock(f.mutex);
            f.window = c.focused;
            f.gone.clear();
            if (c.gone) f.gone.insert(c.window);
            f.activated.clear();
            f.above_our_rights = c.elevated;
        }
        // Comes after SetUp, whose keyboard reset belongs before the case's own setting.
        fake::keyboard().keys_reach_focus = c.keys_reach;
        deliver_paste(PasteTextAction{"hello", false, c.window, c.activate});
        // Toasts are shown in the background, so the list is read after they are done; a case
        // without a toast passes straight through.
        ASSERT_TRUE(_wait_for_notifications(5s)) << c.what;
        auto toasts = platform::fake::toast_calls();
        if (!c.toast) {
            EXPECT_EQ(sent(), std::vector<std::string>{"chord:ctrl+v"}) << c.what;
            EXPECT_EQ(fake::clipboard().text, "old") << c.what;
            EXPECT_TRUE(toasts.empty()) << c.what;
        } else {
            EXPECT_TRUE(sent().empty()) << c.what;
            // The text stays on the clipboard in place of "old", so the user can still paste it by
            // hand.
            EXPECT_EQ(fake::clipboard().text, "hello") << c.what;
            ASSERT_EQ(toasts.size(), 1u) << c.what;
            EXPECT_EQ(toasts[0].title, c.toast) << c.what;
        }
        // Released at the end of each pass; the next SetUp locks the same mutex through
        // set_edit_keys.
        std::lock_guard lock(fake::foreground().mutex);
        const bool brought = !fake::foreground().activated.empty();
        // Bringing forward depends on the request and on the window still existing, not on rights:
        // the administrator's window in the last case is activated and then refused.
        EXPECT_EQ(brought, c.activate && !c.gone) << c.what;
    }
    // The foreground fake is global and outlives this test, so an elevated or missing window must
    // not carry over into later ones.
    std::lock_guard lock(fake::foreground().mutex);
    fake::foreground().above_our_rights = false;
    fake::foreground().window = 0;
    fake::foreground().gone.clear();
}

}  // namespace
}  // namespace quindra
