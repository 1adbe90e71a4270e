// The hotkey listener's two state machines, driven through the fake
// keyboard with a scripted clock.
#include <gtest/gtest.h>

#include <sstream>

#include "quindra_win/platform/fake/keyboard_fake.h"
#include "quindra_win/utils/hotkey.h"
#include "quindra_win/utils/log.h"

namespace quindra {
namespace {

namespace fake = platform::fake;

// A time after the start in whole nanoseconds, for the boundary cases.
struct Ns {
    // Wrapped in a type of its own so that a count of nanoseconds cannot be taken for seconds when
    // a Step is built.
    HotkeyTime v;
};
// The last instant before a limit: 150 gives 149,999,999 ns.
constexpr Ns ms_minus_1ns(HotkeyTime ms) { return {ms * 1'000'000 - 1}; }

// One step of a script at time t after the start. The clock counts integer
// nanoseconds, so 150 ms and 0.3 s are hit exactly.
struct Step {
    // Down and Up are events of the hotkey unless a name or scan code replaces its own. ShiftOn
    // and ShiftOff change only what the fake keyboard reports as held and deliver no event.
    enum Kind { Down, Up, Reset, ShiftOn, ShiftOff, Ignore, Other, Own, Tick, Click };
    // Takes seconds, which keeps the tables readable.
    Step(double seconds, Kind k, std::string name = "", int sc = -1)
        : t(_seconds_to_ns(seconds)), kind(k), key(std::move(name)), scan(sc) {}
    // Takes exact nanoseconds, for steps that must fall 1 ns short of a limit.
    Step(Ns at, Kind k, std::string name = "", int sc = -1)
        : t(at.v), kind(k), key(std::move(name)), scan(sc) {}
    HotkeyTime t;
    Kind kind;
    std::string key;  // Down/Up: key name ("" = the hotkey's own event); Other/Own/Ignore: the key
    int scan;         // -1: the hotkey's own scan code
};

// One row of the tables below: the hotkey, the events with their times, and what must be printed.
// The two flags come last so that most rows can leave them out.
struct Case {
    const char* title;
    std::string hotkey;
    std::vector<Step> steps;
    // Callbacks print as well, so this one list checks both which callbacks ran and where they
    // fell among the log lines.
    std::vector<std::string> output;  // log lines and "CB ..." in order
    // True for rows that end in the middle of a recording, such as a toggle pressed once.
    bool recording_after = false;
    // False leaves the command callbacks empty, so a press with Shift held has to fall back to
    // dictation.
    bool with_command = true;
};

// The clock's reading at the start of a script.
constexpr HotkeyTime T0 = 8 * NS_PER_SECOND;

// Right Ctrl and right Alt carry the scan codes by which the listener can know them even without a
// name. The F-keys are matched by name alone, so 0 does for their scan code.
platform::KeyEvent own_event(const std::string& hotkey, bool down) {
    if (hotkey == "ctrl_r") return {"right ctrl", 285, down};
    if (hotkey == "alt_r") return {"right alt", 312, down};
    return {hotkey, 0, down};
}

// The newline at the end of the output adds no empty last line, and empty output gives an empty
// list, which is what rows expecting nothing compare with.
std::vector<std::string> lines_of(const std::string& s) {
    std::vector<std::string> out;
    std::istringstream in(s);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

// Puts the listener on a clock that stands still until a step moves it, so limits are hit to the
// nanosecond and no test has to sleep.
class HotkeyTable : public ::testing::TestWithParam<Case> {
protected:
    void SetUp() override {
        fake::reset_keyboard();
        // Ignored key-ups are kept outside the listener, so entries from one row would otherwise
        // reach into the next.
        _clear_ignored_key_ups();
        // The clock reads the member at each call, so assigning to now is enough to move time.
        _set_hotkey_clock([this] { return now; });
    }
    // The clock function holds a pointer to this fixture and must be gone before the fixture is.
    void TearDown() override { _set_hotkey_clock({}); }
    HotkeyTime now = T0;
};

// Plays one row: set the clock, carry out the step, and at the end compare all that was printed
// and the recording state.
TEST_P(HotkeyTable, EventsGiveOutputs) {
    const Case& c = GetParam();
    // Callbacks write through log_line, the same way out as the listener's own messages, so the
    // captured text keeps their true order.
    auto cb = [](const char* what) { return [what] { log_line(std::string("CB ") + what); }; };
    HotkeyListener l(c.hotkey, cb("press"), cb("release"),
                     c.with_command ? cb("command press") : HotkeyListener::Callback{},
                     c.with_command ? cb("command release") : HotkeyListener::Callback{},
                     cb("cancel"));
    // Started before the capture begins, so the line about listening is not part of the expected
    // output.
    l.start();
    ::testing::internal::CaptureStdout();
    for (const Step& s : c.steps) {
        // The clock moves first, because the code called in this step reads it.
        now = T0 + s.t;
        switch (s.kind) {
            case Step::Down:
            case Step::Up: {
                bool down = s.kind == Step::Down;
                // Built from the listener's own idea of its hotkey; the two lines below then
                // replace the name or the scan code to test each way of matching.
                platform::KeyEvent e = own_event(l.hotkey(), down);
                // An empty key keeps the hotkey's own name, while "-" stands for an event that has
                // no name.
                if (!s.key.empty()) e.name = s.key == "-" ? std::nullopt : std::optional(s.key);
                if (s.scan >= 0) e.scan_code = s.scan;
                fake::deliver_key(e);
                break;
            }
            // A reset drops the recording silently: neither the release nor the cancel callback
            // runs, and the later key-up finds nothing to stop.
            case Step::Reset: l.reset_state(); break;
            // Shift is looked up at the moment a recording starts. Letting it go later does not
            // end command mode, and pressing it later does not begin it.
            case Step::ShiftOn: fake::keyboard().pressed.insert("shift"); break;
            case Step::ShiftOff: fake::keyboard().pressed.erase("shift"); break;
            // Opens a window of 0.3 s in which key-ups of that name are dropped. Opened at 0.2 s,
            // it still swallows a release 1 ns before 0.5 s but not one at 0.5 s. If a real
            // release is lost this way, the next press looks like a repeat and the release after
            // it stops the recording.
            case Step::Ignore: ignore_key_ups({s.key}); break;
            case Step::Other:
                // Always a key press, with scan code 0 unless the row gives one. While a
                // hold-to-talk key is down, such a press marks a shortcut and cancels, except for
                // modifiers and the program's own keys.
                fake::deliver_key({s.key == "-" ? std::nullopt : std::optional(s.key), s.scan < 0 ? 0 : s.scan,
                                   true});
                break;
            // Announces a key the program itself is about to send, so that its press is not taken
            // for a shortcut. The window lasts 0.5 s: noted at 0.1 s, a "v" 1 ns before 0.6 s is
            // let through, while a "c" at 0.6 s cancels.
            case Step::Own: note_own_key_downs({s.key}); break;
            // A press that came too soon after a release is held back until 150 ms have passed
            // since that release, and this tick starts it. With a release at 0.5 s and a press at
            // 0.6 s, the tick 1 ns before 0.65 s does nothing and the one at 0.65 s starts
            // recording.
            case Step::Tick: l._on_tick(); break;  // the listener's timer, at this time
            case Step::Click: {
                platform::KeyEvent e{s.key, 0, true};
                // A mouse button comes through the same path as the keys and is told apart only by
                // this flag.
                e.mouse_button = true;
                fake::deliver_key(e);
                break;
            }
        }
    }
    // The capture ends before the checks and before stop, so only output from the steps is
    // compared.
    std::vector<std::string> got = lines_of(::testing::internal::GetCapturedStdout());
    EXPECT_EQ(got, c.output) << c.title;
    // Checked besides the output because a row can print the right lines and still leave the
    // listener in the wrong state.
    EXPECT_EQ(l.is_recording(), c.recording_after) << c.title;
    l.stop();
}

// The exact log lines, which the rows below combine with the callback lines. A change of wording
// in the listener has to be made here too.
const std::string START = "[Hotkey] Recording started";
const std::string STOP = "[Hotkey] Recording stopped";
const std::string CSTART = "[Hotkey] Command mode recording started";
const std::string CSTOP = "[Hotkey] Command mode recording stopped";
const std::string P = "CB press", R = "CB release", CP = "CB command press", CR = "CB command release";
const std::string X = "CB cancel";
// The reason carries whole milliseconds, rounded down: a hold of 149,999,999 ns reads "released
// after 149 ms".
std::string cancelled(const std::string& why) { return "[Hotkey] Recording cancelled: " + why; }
using S = Step;

// Hold-to-talk: a press starts, and the release stops if at least 150 ms have passed since the
// recording began, otherwise it cancels. The hold counts from the start of recording, not from the
// press: held back from 0.6 s to 0.65 s and let go at 0.79 s, it lasted 140 ms and is cancelled. A
// press that is held back and released without a tick in between never records. After a shortcut
// has cancelled, further keys and the release print nothing more.
INSTANTIATE_TEST_SUITE_P(
    HoldToTalk, HotkeyTable,
    ::testing::Values(
        Case{"hold and release", "ctrl_r", {{0, S::Down}, {0.5, S::Up}}, {START, P, STOP, R}},
        Case{"a hold of exactly 150 ms stops", "ctrl_r", {{0, S::Down}, {0.15, S::Up}},
             {START, P, STOP, R}},
        Case{"a hold of 150 ms less 1 ns is a tap: cancelled", "ctrl_r",
             {{0, S::Down}, {ms_minus_1ns(150), S::Up}},
             {START, P, cancelled("released after 149 ms"), X}},
        Case{"a short tap cancels; the next long press records and stops; a second tap cancels",
             "ctrl_r",
             {{0, S::Down}, {0.1, S::Up}, {0.25, S::Down}, {0.5, S::Up}, {1.0, S::Down}, {1.1, S::Up}},
             {START, P, cancelled("released after 100 ms"), X, START, P, STOP, R, START, P,
              cancelled("released after 100 ms"), X}},
        Case{"a press too soon after a release, let go before 150 ms have passed, is ignored",
             "ctrl_r",
             {{0, S::Down}, {0.1, S::Up}, {0.2, S::Down}, {0.24, S::Tick}, {0.245, S::Up}, {0.3, S::Tick}},
             {START, P, cancelled("released after 100 ms"), X}},
        Case{"a press too soon after a release, still held when 150 ms have passed, records from then",
             "ctrl_r",
             {{0, S::Down}, {0.5, S::Up}, {0.6, S::Down}, {Ns{650'000'000 - 1}, S::Tick}, {0.65, S::Tick},
              {0.7, S::Down}, {0.79, S::Up}},
             {START, P, STOP, R, START, P, cancelled("released after 140 ms"), X}},
        Case{"a second sentence straight after the first: held 2 s, recorded", "ctrl_r",
             {{0, S::Down}, {1.0, S::Up}, {1.1, S::Down}, {1.15, S::Tick}, {3.1, S::Up}},
             {START, P, STOP, R, START, P, STOP, R}},
        Case{"a press exactly 150 ms after the release is accepted", "ctrl_r",
             {{0, S::Down}, {0.5, S::Up}, {0.65, S::Down}, {1.0, S::Up}},
             {START, P, STOP, R, START, P, STOP, R}},
        Case{"a press 150 ms less 1 ns after the release waits for the 150 ms", "ctrl_r",
             {{0, S::Down}, {0.5, S::Up}, {Ns{650'000'000 - 1}, S::Down}, {1.0, S::Up}},
             {START, P, STOP, R}},
        Case{"another key while the hotkey is held is a shortcut: cancelled", "ctrl_r",
             {{0, S::Down}, {0.2, S::Other, "c", 0x2E}, {0.25, S::Other, "c", 0x2E}, {0.5, S::Up}},
             {START, P, cancelled("shortcut c"), X}},
        Case{"right Alt+Tab is a shortcut too", "alt_r",
             {{0, S::Down}, {0.05, S::Other, "tab", 0x0F}, {0.5, S::Up}},
             {START, P, cancelled("shortcut tab"), X}},
        Case{"a mouse click while held (Ctrl+click) is a shortcut", "ctrl_r",
             {{0, S::Down}, {0.3, S::Click, "left mouse button"}, {0.5, S::Up}},
             {START, P, cancelled("shortcut left mouse button"), X}},
        Case{"a click before the press or after the release does nothing", "alt_r",
             {{0, S::Click, "right mouse button"}, {0.1, S::Down}, {0.5, S::Up},
              {0.6, S::Click, "left mouse button"}},
             {START, P, STOP, R}},
        Case{"a nameless key is a shortcut, named by its scan code", "ctrl_r",
             {{0, S::Down}, {0.2, S::Other, "-", 0x70}, {0.5, S::Up}},
             {START, P, cancelled("shortcut scan code 112"), X}},
        Case{"modifiers pressed while held do not cancel", "ctrl_r",
             {{0, S::Down}, {0.1, S::Other, "shift"}, {0.2, S::Other, "alt"},
              {0.3, S::Other, "right windows"}, {0.35, S::Other, "ctrl", 0x1D},
              {0.5, S::Up}},
             {START, P, STOP, R}},
        Case{"our own chord's letter does not cancel, until its window ends", "ctrl_r",
             {{0, S::Down}, {0.1, S::Own, "c"}, {0.2, S::Other, "c"}, {0.6, S::Other, "c"},
              {0.9, S::Up}},
             {START, P, cancelled("shortcut c"), X}},
        Case{"our own chord's letter inside its window", "ctrl_r",
             {{0, S::Down}, {0.1, S::Own, "v"}, {Ns{600'000'000 - 1}, S::Other, "v"}, {0.9, S::Up}},
             {START, P, STOP, R}},
        Case{"keys before the press and after the release do nothing", "ctrl_r",
             {{0, S::Other, "c"}, {0.1, S::Down}, {0.5, S::Up}, {0.7, S::Other, "c"}},
             {START, P, STOP, R}},
        Case{"key repeats while held are ignored", "ctrl_r",
             {{0, S::Down}, {0.03, S::Down}, {0.06, S::Down}, {0.5, S::Down}, {0.9, S::Up}},
             {START, P, STOP, R}},
        Case{"Shift held at the press: command mode, Shift let go before the key",
             "ctrl_r",
             {{0, S::ShiftOn}, {0.1, S::Down}, {0.2, S::ShiftOff}, {0.8, S::Up}},
             {CSTART, CP, CSTOP, CR}},
        Case{"Shift pressed after the hotkey: dictation", "ctrl_r",
             {{0, S::Down}, {0.1, S::ShiftOn}, {0.8, S::Up}},
             {START, P, STOP, R}},
        Case{"Shift without a command callback: dictation", "ctrl_r",
             {{0, S::ShiftOn}, {0.1, S::Down}, {0.8, S::Up}},
             {START, P, STOP, R},
             false,
             false},
        Case{"matched by scan code alone, and a nameless event", "ctrl_r",
             {{0, S::Down, "weird name"}, {0.5, S::Up, "-"}},
             {START, P, STOP, R}},
        Case{"left Ctrl never matches", "ctrl_r",
             {{0, S::Down, "ctrl", 0x1D}, {0.5, S::Up, "ctrl", 0x1D}},
             {}},
        Case{"a synthetic right-alt release in the ignore window keeps recording",
             "alt_r",
             {{0, S::Down}, {0.2, S::Ignore, "right alt"}, {0.3, S::Up}, {0.4, S::Down},
              {0.9, S::Up}},
             {START, P, STOP, R}},
        Case{"a real release inside the window is lost; the next press-release stops",
             "alt_r",
             {{0, S::Down}, {0.2, S::Ignore, "right alt"}, {0.3, S::Up}, {1.0, S::Down}, {1.2, S::Up}},
             {START, P, STOP, R}},
        Case{"the ignore window ends exactly at its expiry", "alt_r",
             {{0, S::Down}, {0.2, S::Ignore, "right alt"}, {0.5, S::Up}},
             {START, P, STOP, R}},
        Case{"a release 1 ns before the expiry is still ignored", "alt_r",
             {{0, S::Down}, {0.2, S::Ignore, "right alt"}, {ms_minus_1ns(500), S::Up}},
             {START, P},
             true},
        Case{"ignore entries of other names have no effect", "alt_r",
             {{0, S::Down}, {0.2, S::Ignore, "shift"}, {0.3, S::Up}},
             {START, P, STOP, R}},
        Case{"reset while held: the release stops nothing", "ctrl_r",
             {{0, S::Down}, {0.2, S::Reset}, {0.5, S::Up}},
             {START, P}},
        Case{"reset lets the next press start again", "ctrl_r",
             {{0, S::Down}, {0.3, S::Reset}, {0.5, S::Up}, {0.8, S::Down}, {1.0, S::Up}},
             {START, P, START, P, STOP, R}}));

// Toggle: each accepted press flips between recording and not, and key-ups do nothing. A press
// counts only 0.3 s or more after the last accepted one; ignored presses do not move that limit.
// In the row of f8 repeats, 0 s starts, 0.1 and 0.2 are ignored, 0.35 stops, 0.5 is only 0.15 s
// later and ignored, and 0.7 starts again. A stop ends the mode that was started, whatever Shift
// does by then.
INSTANTIATE_TEST_SUITE_P(
    Toggle, HotkeyTable,
    ::testing::Values(
        Case{"press starts, next press stops, key-ups do nothing", "f6",
             {{0, S::Down}, {0.1, S::Up}, {0.5, S::Down}, {0.6, S::Up}},
             {START, P, STOP, R}},
        Case{"a press within 0.3 s is ignored; exactly 0.3 s is accepted", "f6",
             {{0, S::Down}, {0.2, S::Down}, {0.3, S::Down}},
             {START, P, STOP, R}},
        Case{"a press 0.3 s less 1 ns after is ignored", "f6",
             {{0, S::Down}, {ms_minus_1ns(300), S::Down}},
             {START, P},
             true},
        Case{"other keys and short holds change nothing in toggle mode", "f6",
             {{0, S::Down}, {0.05, S::Up}, {0.1, S::Other, "c"}, {0.5, S::Down}},
             {START, P, STOP, R}},
        Case{"repeats of a held F-key toggle every 0.3 s", "f8",
             {{0, S::Down}, {0.1, S::Down}, {0.2, S::Down}, {0.35, S::Down}, {0.5, S::Down},
              {0.7, S::Down}},
             {START, P, STOP, R, START, P},
             true},
        Case{"Shift at the starting press: command mode, stop ignores Shift", "f6",
             {{0, S::ShiftOn}, {0.1, S::Down}, {0.2, S::ShiftOff}, {0.8, S::Down}},
             {CSTART, CP, CSTOP, CR}},
        Case{"Shift at the stopping press of a dictation does not matter", "f6",
             {{0, S::Down}, {0.4, S::ShiftOn}, {0.8, S::Down}},
             {START, P, STOP, R}},
        Case{"other F-keys do not match", "f6",
             {{0, S::Down, "f7"}, {0.5, S::Down, "f5"}},
             {}},
        Case{"reset then press starts again", "f6",
             {{0, S::Down}, {0.2, S::Reset}, {0.5, S::Down}},
             {START, P, START, P},
             true}));

// For starting, stopping and renaming, where the script's clock is not needed.
class HotkeyListenerLife : public ::testing::Test {
protected:
    // Also clears the fake's hook, removal and mask counts, which the tests compare with absolute
    // numbers.
    void SetUp() override { fake::reset_keyboard(); }
};

// Letters become lower case and angle brackets are stripped from the two ends only: "f<8>" loses
// its last bracket and keeps the inner one, giving "f<8". Spaces are kept, so " f8" is unknown.
TEST_F(HotkeyListenerLife, NormalisesTheIdentifier) {
    struct {
        std::string in, hotkey;
        bool known;
    } cases[] = {{"<F8>", "f8", true},   {"CTRL_R", "ctrl_r", true}, {"<<alt_r>>", "alt_r", true},
                 {" f8", " f8", false},  {"f<8>", "f<8", false},    {"f13", "f13", false}};
    for (auto& c : cases) {
        ::testing::internal::CaptureStdout();
        // The warning comes from the constructor, which is why the listener is built inside the
        // capture. It quotes the name as given, not as normalised.
        HotkeyListener l(c.in, [] {});
        std::string out = ::testing::internal::GetCapturedStdout();
        EXPECT_EQ(l.hotkey(), c.hotkey) << c.in;
        // A known key must print nothing, so the check works in both directions.
        EXPECT_EQ(out.empty(), c.known) << c.in;
        if (!c.known)
            EXPECT_EQ(out, "[HotkeyListener] WARNING: Unknown hotkey '" + c.in +
                               "', listener won't match any key\n");
    }
}

// The mask is counted per hold, not per event: press, repeat and release of right Alt give 1. A
// press known only by its scan code is masked as well, while other hotkeys, and other keys pressed
// under an Alt hotkey, give 0.
TEST_F(HotkeyListenerLife, AnAltHotkeyMasksItsReleaseOncePerHold) {
    // Held Alt, released alone, would put a Windows window into menu mode.
    struct {
        std::string hotkey;
        std::vector<platform::KeyEvent> events;
        int masks;
    } cases[] = {
        {"alt_r", {{"right alt", 312, true}, {"right alt", 312, true}, {"right alt", 312, false}}, 1},
        {"alt_r", {{std::nullopt, 312, true}, {std::nullopt, 312, false}}, 1},  // by scan code alone
        {"ctrl_r", {{"right ctrl", 285, true}, {"right ctrl", 285, false}}, 0},
        {"f8", {{"f8", 0x42, true}, {"f8", 0x42, false}}, 0},
        {"alt_r", {{"right ctrl", 285, true}}, 0},  // another key
    };
    for (auto& c : cases) {
        // Sets the mask count back to 0 for each case, as the counts are not cumulative.
        fake::reset_keyboard();
        HotkeyListener l(c.hotkey, [] {}, [] {});
        ::testing::internal::CaptureStdout();
        l.start();
        for (auto& e : c.events) fake::deliver_key(e);
        l.stop();
        ::testing::internal::GetCapturedStdout();
        EXPECT_EQ(fake::keyboard().alt_masks, c.masks) << c.hotkey << " " << c.events.size();
    }
}

TEST_F(HotkeyListenerLife, UnknownHotkeyRefusesToStart) {
    ::testing::internal::CaptureStdout();
    HotkeyListener l("F13", [] {});
    // An unknown key is reported in the log and not thrown, so a caller has to ask is_running to
    // learn of it.
    l.start();
    std::string out = ::testing::internal::GetCapturedStdout();
    // Searched for rather than compared, since the constructor's warning is in the same output.
    // Here the name appears in its normalised form.
    EXPECT_NE(out.find("[HotkeyListener] Cannot start -- unknown hotkey 'f13'\n"), std::string::npos);
    EXPECT_FALSE(l.is_running());
    // The refusal comes before any hook is installed, so there is nothing to remove afterwards.
    EXPECT_EQ(fake::installed_hooks(), 0);
}

// Follows one listener through two rounds, and checks that hooks are neither left behind nor
// installed twice.
TEST_F(HotkeyListenerLife, StartStopAndRestart) {
    int presses = 0;
    HotkeyListener l("ctrl_r", [&] { ++presses; });
    ::testing::internal::CaptureStdout();
    l.start();
    // Compared whole: for a known key the start prints this one line and nothing else.
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "[HotkeyListener] Listening for ctrl_r (scan code matching)\n");
    EXPECT_TRUE(l.is_running());
    EXPECT_EQ(fake::installed_hooks(), 1);
    ::testing::internal::CaptureStdout();
    fake::deliver_key({"right ctrl", 285, true});
    ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(presses, 1);
    ::testing::internal::CaptureStdout();
    l.stop();
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");  // stop writes nothing
    EXPECT_FALSE(l.is_running());
    EXPECT_EQ(fake::installed_hooks(), 0);
    // The key was pressed and never released, and stop neither ends nor cancels that recording.
    // Code that wants a clean state has to call reset_state itself.
    EXPECT_TRUE(l.is_recording());  // recording state survives stop
    ::testing::internal::CaptureStdout();
    l.start();
    ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(fake::installed_hooks(), 1);
    l.stop();
    l.stop();  // a second stop is harmless
    // Three calls of stop, but only two hooks were ever installed; the last call found none to
    // remove.
    EXPECT_EQ(fake::keyboard().removals, 2);
}

TEST_F(HotkeyListenerLife, UpdateHotkey) {
    int presses = 0;
    HotkeyListener l("ctrl_r", [&] { ++presses; });
    ::testing::internal::CaptureStdout();
    l.start();
    // A running listener is restarted under the new key. The name is normalised as in the
    // constructor, and one hook remains, not two.
    l.update_hotkey("<F6>");
    std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(l.hotkey(), "f6");
    EXPECT_TRUE(l.is_running());
    EXPECT_EQ(fake::installed_hooks(), 1);
    EXPECT_NE(out.find("Listening for f6"), std::string::npos);
    ::testing::internal::CaptureStdout();
    // The old key must no longer count and the new one must, so together they give exactly one
    // press.
    fake::deliver_key({"right ctrl", 285, true});
    fake::deliver_key({"f6", 0, true});
    ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(presses, 1);
    // An unknown key: no warning, only the refusal of the restart.
    ::testing::internal::CaptureStdout();
    l.update_hotkey("f99");
    out = ::testing::internal::GetCapturedStdout();
    // Compared whole, to show that the constructor's warning is not printed on this path. The old
    // hook is already gone when the restart is refused, so the listener ends up stopped.
    EXPECT_EQ(out, "[HotkeyListener] Cannot start -- unknown hotkey 'f99'\n");
    EXPECT_FALSE(l.is_running());
    EXPECT_EQ(fake::installed_hooks(), 0);
    // Not running: nothing is logged and nothing starts.
    ::testing::internal::CaptureStdout();
    // Changes the key only. A later start would use it, but a stopped listener is not started by a
    // rename.
    l.update_hotkey("alt_r");
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    EXPECT_FALSE(l.is_running());
}

TEST_F(HotkeyListenerLife, HookInstallFailureReachesTheCaller) {
    // Makes the fake refuse the hook, as a system can.
    fake::keyboard().fail_install = true;
    HotkeyListener l("ctrl_r", [] {});
    EXPECT_THROW(l.start(), platform::KeyboardError);
    // A failed start must leave the listener stopped; otherwise it would claim to be listening
    // without a hook.
    EXPECT_FALSE(l.is_running());
}

// Right Ctrl, right Alt and f1 to f12 make the fourteen.
TEST_F(HotkeyListenerLife, TableHoldsTheFourteenKeys) {
    const auto& t = _HOTKEY_CONFIG();
    ASSERT_EQ(t.size(), 14u);
    // The scan code is what tells right Ctrl from left Ctrl, whose code in the table of cases
    // above is 0x1D.
    EXPECT_EQ(t.at("ctrl_r").scan_codes, std::set<int>{285});
    EXPECT_EQ(t.at("alt_r").names, std::set<std::string>{"right alt"});
    EXPECT_TRUE(t.at("alt_r").is_modifier);
    for (int i = 1; i <= 12; ++i) {
        const auto& e = t.at("f" + std::to_string(i));
        EXPECT_FALSE(e.is_modifier);
        // With no scan codes listed, an F-key is matched by its name alone.
        EXPECT_TRUE(e.scan_codes.empty());
        EXPECT_EQ(e.names, std::set<std::string>{"f" + std::to_string(i)});
    }
}

}  // namespace
}  // namespace quindra
