// Sounds on the harness's sound server (run under tests/harness/desktop) and
// toasts through the fake toast seam.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "quindra_win/platform/fake/fake.h"
#include "quindra_win/platform/fake/toast_fake.h"
#include "quindra_win/ui/notifications.h"
#include "quindra_win/ui/sound.h"

using namespace quindra;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

const fs::path ASSETS = fs::path(QUINDRA_ASSETS_SRC);

// The folder object is built on the first call and destroyed at program exit, so the returned
// paths stay usable for the whole run. The temporary stream closes at the end of its statement, so
// the bytes are written out before a caller hands the path to play_sound.
fs::path scratch_file(const std::string& name, const std::string& bytes) {
    // One folder per test program, removed when it ends.
    static struct Dir {
        // The process id keeps two test programs running side by side out of each other's folder.
        fs::path path = fs::temp_directory_path() / ("quindra-feedback-" + std::to_string(::getpid()));
        ~Dir() {
            // Removal reports through the error code, because an exception leaving a destructor
            // would end the program.
            std::error_code ec;
            fs::remove_all(path, ec);
        }
    } scratch;
    const fs::path& dir = scratch.path;
    fs::create_directories(dir);
    std::ofstream(dir / name, std::ios::binary) << bytes;
    return dir / name;
}

// Tests take this count before they act and compare against it afterwards, so beeps from earlier
// tests do not matter.
int beeps() { return platform::fake::state().beeps.load(); }

}  // namespace

// Declared first: it needs no connection to the sound server made yet.
TEST(FeedbackSound, NoDeviceBeepsThenTheNextPlaybackOpensTheOutput) {
    if (_sound_threads_started() > 0) GTEST_SKIP() << "the output was used before this test";
    const char* server = std::getenv("PULSE_SERVER");
    if (!server) GTEST_SKIP() << "needs the harness's sound server (tests/harness/desktop)";
    // Copied because setenv may overwrite the storage getenv points into, and the address is
    // needed again below.
    const std::string real = server;
    ::setenv("PULSE_SERVER", "unix:/nonexistent/quindra-no-server", 1);
    int b0 = beeps();
    play_sound((ASSETS / "sound_start.mp3").string());
    // Playback runs on its own thread, so this wait must end before PULSE_SERVER is put back;
    // otherwise the first attempt could find the working server and not beep.
    ASSERT_TRUE(_wait_for_sounds(5s));
    EXPECT_EQ(beeps(), b0 + 1) << "an output that cannot be opened gives the beep";

    ::setenv("PULSE_SERVER", real.c_str(), 1);
    play_sound((ASSETS / "sound_start.mp3").string());
    ASSERT_TRUE(_wait_for_sounds(5s));
    EXPECT_EQ(beeps(), b0 + 1) << "opening is tried again and works";
}

TEST(FeedbackSound, MissingFileStartsNothing) {
    int started = _sound_threads_started(), b0 = beeps();
    play_sound("/nonexistent/quindra/sound_start.mp3");
    play_sound("");
    // With no thread expected there is nothing to wait for, so a pause gives a wrongly started one
    // time to show in the counts.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(_sound_threads_started(), started);
    EXPECT_EQ(beeps(), b0);
}

TEST(FeedbackSound, ShippedSoundsPlayAndUndecodableFilesBeep) {
    int b0 = beeps();
    for (const char* name : {"sound_start.mp3", "sound_command.mp3", "sound_stop.mp3"}) {
        ASSERT_TRUE(fs::exists(ASSETS / name)) << name;
        int started = _sound_threads_started();
        auto t0 = std::chrono::steady_clock::now();
        play_sound((ASSETS / name).string());
        EXPECT_LT(std::chrono::steady_clock::now() - t0, 50ms) << "returns at once";
        EXPECT_EQ(_sound_threads_started(), started + 1);
        // Waiting inside the loop lets this sound finish; the next play_sound would otherwise cut
        // it short.
        ASSERT_TRUE(_wait_for_sounds(5s));
    }
    EXPECT_EQ(beeps(), b0) << "every shipped sound decodes";

    for (auto [name, bytes] : {std::pair{"garbage.mp3", std::string(4000, '\x5a')}, std::pair{"empty.mp3", std::string()}}) {
        // Counted afresh per file, so two beeps from one file cannot make up for a missing beep
        // from the other.
        int before = beeps();
        play_sound(scratch_file(name, bytes).string());
        ASSERT_TRUE(_wait_for_sounds(5s));
        EXPECT_EQ(beeps(), before + 1) << name;
    }
}

TEST(FeedbackSound, ASecondSoundCutsTheFirstShort) {
    int b0 = beeps();
    auto t0 = std::chrono::steady_clock::now();
    play_sound((ASSETS / "sound_start.mp3").string());
    // The pause gives the first sound time to get going, so that the second call meets a playback
    // in progress.
    std::this_thread::sleep_for(30ms);
    play_sound((ASSETS / "sound_stop.mp3").string());
    ASSERT_TRUE(_wait_for_sounds(5s)) << "both threads end";
    // Being cut short is not a failure, so neither sound may fall back to the beep.
    EXPECT_EQ(beeps(), b0);
    // Both end by the time the second sound has played out: its length
    // (0.2 s) and the sink's latency (2 s on the harness's null sink).
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 3500ms);
}

TEST(FeedbackNotify, ToastsCarryAppNameTitleAndMessageWithoutBlocking) {
    platform::fake::reset_toasts();
    // If notify waited for the service, the two calls would take about 600 ms, far over the 100 ms
    // allowed below.
    platform::fake::set_toast_delay(300ms);
    auto t0 = std::chrono::steady_clock::now();
    notify("Transcribed", "Hello wörld – ünïcode ✓");
    notify("Error", "");
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 100ms) << "the caller never waits for the service";
    ASSERT_TRUE(_wait_for_notifications(5s));
    auto calls = platform::fake::toast_calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].app_name, "Quindra");
    EXPECT_EQ(calls[0].title, "Transcribed");
    EXPECT_EQ(calls[0].message, "Hello wörld – ünïcode ✓");
    EXPECT_EQ(calls[0].timeout, 2000ms);
    EXPECT_EQ(calls[1].title, "Error");
    EXPECT_EQ(calls[1].message, "");
    platform::fake::reset_toasts();
}

TEST(FeedbackNotify, FailureIsLoggedAndNeverThrown) {
    platform::fake::reset_toasts();
    platform::fake::set_toast_failure("The name org.freedesktop.Notifications was not provided");
    testing::internal::CaptureStdout();
    std::thread other([] { notify("From", "another thread"); });
    other.join();
    notify("Second", "one");
    // Capturing has to go on until both toasts have been tried, or a failure line printed late
    // would be missing from the output.
    ASSERT_TRUE(_wait_for_notifications(5s));
    std::string out = testing::internal::GetCapturedStdout();
    platform::fake::reset_toasts();
    std::string line = "[Notify] Failed: The name org.freedesktop.Notifications was not provided\n";
    size_t first = out.find(line);
    ASSERT_NE(first, std::string::npos) << out;
    // Searching from first + 1 skips the match already found, so two failures must give two lines.
    EXPECT_NE(out.find(line, first + 1), std::string::npos) << "one line per failed toast";
}
