// The hotkey listener on the real X server: keys injected from outside with
// xte (XTest), seen by the XInput2 hook.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include "desktop_target.h"
#include "quindra_win/platform/keyboard.h"
#include "quindra_win/utils/hotkey.h"
#include "quindra_win/ui/paster.h"

namespace quindra {
namespace {

using testing::sh;
using Clock = std::chrono::steady_clock;

// Collects callback names from the hook thread.
class Calls {
public:
    // The callback keeps a pointer to this object, so the object must outlive the listener. In the
    // fixture it does: calls is a member, while each listener is a local of the test body and is
    // destroyed first.
    HotkeyListener::Callback make(const std::string& what) {
        return [this, what] {
            std::lock_guard lock(m_);
            got_.push_back(what);
            cv_.notify_all();
        };
    }
    // Waits until `n` calls have come (or the time-out) and returns them all.
    std::vector<std::string> wait(size_t n, double timeout_s = 3) {
        std::unique_lock lock(m_);
        // The predicate also covers calls that came before the wait began. On a time-out the
        // shorter list is returned, and the caller's comparison fails showing what did arrive.
        cv_.wait_for(lock, std::chrono::duration<double>(timeout_s), [&] { return got_.size() >= n; });
        return got_;
    }
    std::vector<std::string> now() {
        std::lock_guard lock(m_);
        return got_;
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    std::vector<std::string> got_;
};

class DesktopHotkey : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "run under tests/harness/desktop";
        // The ignore table is shared by the whole process, so an entry left by one test could
        // swallow a key release in the next.
        _clear_ignored_key_ups();
    }
    // The callbacks go in the order press, release, command press, command release; the names
    // given here are what the tests compare.
    std::unique_ptr<HotkeyListener> listen(const std::string& key) {
        auto l = std::make_unique<HotkeyListener>(key, calls.make("press"), calls.make("release"),
                                                  calls.make("command press"),
                                                  calls.make("command release"));
        l->start();
        return l;
    }
    Calls calls;
};

using V = std::vector<std::string>;

TEST_F(DesktopHotkey, RightCtrlHoldAndReleaseReachTheCallbacks) {
    auto l = listen("ctrl_r");
    ASSERT_EQ(sh("xte 'keydown Control_R'"), 0);
    EXPECT_EQ(calls.wait(1), V{"press"});
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    EXPECT_TRUE(platform::is_key_pressed("right ctrl"));
    ASSERT_EQ(sh("xte 'keyup Control_R'"), 0);
    EXPECT_EQ(calls.wait(2), (V{"press", "release"}));
    EXPECT_FALSE(platform::is_key_pressed("right ctrl"));
    l->stop();
    // Once stopped, no event reaches the listener.
    sh("xte 'keydown Control_R' 'usleep 300000' 'keyup Control_R'");
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // There is no call to wait for, so the sleep gives a stray one time to arrive; the two counted
    // are the press and release from before the stop.
    EXPECT_EQ(calls.now().size(), 2u);
}

TEST_F(DesktopHotkey, LeftCtrlAndChordsNeverMatch) {
    auto l = listen("ctrl_r");
    sh("xte 'keydown Control_L' 'usleep 300000' 'keyup Control_L'");
    // The chord is sent by the program itself and involves Ctrl too, yet it must not be taken for
    // the right Ctrl hotkey.
    platform::send_chord("ctrl+z");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_TRUE(calls.now().empty());
}

// Each xte call is a full tap, down and up. The first tap gives "press" and its key-up gives
// nothing; the second tap gives "release".
TEST_F(DesktopHotkey, F6Toggles) {
    auto l = listen("f6");
    sh("xte 'key F6'");
    EXPECT_EQ(calls.wait(1), V{"press"});
    std::this_thread::sleep_for(std::chrono::milliseconds(350));
    sh("xte 'key F6'");
    EXPECT_EQ(calls.wait(2), (V{"press", "release"}));
}

TEST_F(DesktopHotkey, ShiftAtThePressSelectsCommandMode) {
    auto l = listen("ctrl_r");
    // Shift goes up before Ctrl, yet the release is still a command release: the mode is fixed
    // when the hotkey goes down.
    sh("xte 'keydown Shift_L' 'keydown Control_R' 'usleep 300000' 'keyup Shift_L' 'keyup Control_R'");
    EXPECT_EQ(calls.wait(2), (V{"command press", "command release"}));
}

TEST_F(DesktopHotkey, SyntheticRightAltReleaseInTheIgnoreWindowKeepsRecording) {
    auto l = listen("alt_r");
    sh("xte 'keydown Alt_R'");
    ASSERT_EQ(calls.wait(1), V{"press"});
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // The key must really be down at this point, otherwise release_stray_modifiers would have
    // nothing to release and the test would prove nothing.
    ASSERT_TRUE(platform::is_key_pressed("right alt"));
    release_stray_modifiers();  // enters "right alt" in the ignore table, then releases it
    EXPECT_FALSE(platform::is_key_pressed("right alt"));
    // Leaves time for the synthetic release to come back through the hook before checking that it
    // caused no call.
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    EXPECT_EQ(calls.now(), V{"press"});
    // The key state and the listener now differ on purpose: the key reads as up while the
    // recording goes on.
    EXPECT_TRUE(l->is_recording());
    // The held flag stayed set: the next press is a repeat, its release stops.
    sh("xte 'keydown Alt_R' 'usleep 100000' 'keyup Alt_R'");
    EXPECT_EQ(calls.wait(2), (V{"press", "release"}));
}

TEST_F(DesktopHotkey, HookReportsNamesAndScanCodes) {
    std::mutex m;
    std::vector<platform::KeyEvent> seen;
    auto h = platform::install_keyboard_hook([&](const platform::KeyEvent& e) {
        // The hook runs its callback on another thread, so seen is filled and read under this
        // mutex.
        std::lock_guard lock(m);
        seen.push_back(e);
    });
    sh("xte 'key Control_R' 'key Control_L' 'key Alt_R' 'key Shift_L' 'key Shift_R' 'key F6' "
       "'key Super_L' 'key c'");
    platform::send_key_up("shift");  // a synthetic release comes back under its name
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // Removed before the first ASSERT, since a failed one leaves the test at once and the callback
    // refers to the locals m and seen.
    platform::remove_keyboard_hook(h);
    // In the order of the keys injected above. Left and right Ctrl share the low byte 0x1D and
    // differ by 0x100, so the scan code tells them apart as well as the name.
    struct {
        const char* name;
        int scan;
    } want[] = {{"right ctrl", 0x11D}, {"ctrl", 0x1D},         {"right alt", 0x138},
                {"shift", 0x2A},       {"right shift", 0x36},  {"f6", 0x40},
                {"left windows", 0x15B}, {"c", 0x2E}};
    std::lock_guard lock(m);
    // Eight taps give 16 events and the synthetic release is the 17th; ASSERT stops here on fewer,
    // as the code below indexes up to seen[16].
    ASSERT_GE(seen.size(), 17u);
    for (size_t i = 0; i < 8; ++i) {
        for (int j = 0; j < 2; ++j) {
            // Events come in pairs, down then up: for i = 2, the right Alt, they are seen[4] and
            // seen[5].
            const auto& e = seen[2 * i + j];
            EXPECT_EQ(e.name.value_or("<none>"), want[i].name) << i;
            EXPECT_EQ(e.scan_code, want[i].scan) << want[i].name;
            EXPECT_EQ(e.down, j == 0) << want[i].name;
        }
    }
    // Both Shift taps have ended by then, so this last key-up comes from send_key_up alone.
    EXPECT_EQ(seen[16].name.value_or(""), "shift");
    EXPECT_FALSE(seen[16].down);
    // An unknown name is an error and is not reported as a key that is up.
    EXPECT_THROW(platform::is_key_pressed("no such key"), platform::UnknownKeyError);
    EXPECT_THROW(platform::send_key_up("no such key"), platform::UnknownKeyError);
}

}  // namespace
}  // namespace quindra
