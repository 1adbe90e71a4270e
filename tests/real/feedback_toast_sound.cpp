// Toasts and sounds through the real desktop (run under tests/harness/desktop):
// the notification recorder on the private session bus, no notification
// service at all, the sounds on the PulseAudio null sink and the X bell.
#include <QApplication>

#include <nlohmann/json.hpp>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "../harness/qt_test.h"

#include "quindra_win/platform/toast.h"
#include "quindra_win/ui/notifications.h"
#include "quindra_win/ui/sound.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>

using namespace quindra;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

using quindra::testing::qt_app;

const fs::path ASSETS = fs::path(QUINDRA_ASSETS_SRC);

std::vector<nlohmann::json> recorded_toasts() {
    std::vector<nlohmann::json> out;
    const char* path = std::getenv("QUINDRA_NOTIFY_LOG");
    if (!path) return out;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);)
        if (!line.empty()) out.push_back(nlohmann::json::parse(line));
    return out;
}

std::string self_exe() { return fs::read_symlink("/proc/self/exe").string(); }

// Starts `argv` with stdout sent to `out`; returns its pid.
pid_t spawn(const std::vector<std::string>& argv, const std::string& out) {
    pid_t pid = fork();
    if (pid == 0) {
        FILE* f = std::fopen(out.c_str(), "wb");
        if (f) dup2(fileno(f), 1);
        std::vector<char*> a;
        for (auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
        a.push_back(nullptr);
        execvp(a[0], a.data());
        _exit(127);
    }
    return pid;
}

// Runs this program's test `filter` in a child process, prefixed by `prefix`
// (a desktop of its own, say), with the variables `env` set for it only; the
// child's exit status and output.
struct ChildRun {
    bool passed = false;
    std::string output;
};

ChildRun run_child(const std::vector<std::string>& prefix, const std::string& filter,
                   const std::vector<std::pair<std::string, std::string>>& env) {
    fs::path out = fs::temp_directory_path() / ("quindra-feedback-child-" + std::to_string(getpid()) + ".log");
    std::vector<std::string> argv = prefix;
    argv.push_back(self_exe());
    argv.push_back("--gtest_filter=" + filter);
    for (auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
    pid_t pid = spawn(argv, out.string());
    for (auto& [k, v] : env) ::unsetenv(k.c_str());
    ChildRun run;
    int status = 0;
    if (pid <= 0 || waitpid(pid, &status, 0) != pid) return run;
    std::ifstream in(out);
    run.output.assign((std::istreambuf_iterator<char>(in)), {});
    fs::remove(out);
    run.passed = WIFEXITED(status) && WEXITSTATUS(status) == 0 &&
                 run.output.find("[  PASSED  ] 1 test") != std::string::npos;
    return run;
}

}  // namespace

TEST(FeedbackRealToast, TheRecorderGetsAppNameTitleAndMessage) {
    ASSERT_NE(std::getenv("QUINDRA_NOTIFY_LOG"), nullptr) << "run under tests/harness/desktop";
    if (std::getenv("QUINDRA_FEEDBACK_NO_SERVICE") || std::getenv("QUINDRA_FEEDBACK_MARKUP"))
        GTEST_SKIP() << "a child run tests another service";
    qt_app();
    size_t before = recorded_toasts().size();
    std::thread worker([] { notify("Transcribed", "Grüße – \"quoted\"\nsecond line"); });
    worker.join();
    notify("Error", "Connection refused");
    ASSERT_TRUE(_wait_for_notifications(5s));
    auto all = recorded_toasts();
    ASSERT_EQ(all.size(), before + 2);
    EXPECT_EQ(all[before]["app_name"], "Quindra");
    EXPECT_EQ(all[before]["summary"], "Transcribed");
    EXPECT_EQ(all[before]["body"], "Grüße – \"quoted\"\nsecond line");
    EXPECT_EQ(all[before + 1]["app_name"], "Quindra");
    EXPECT_EQ(all[before + 1]["summary"], "Error");
    EXPECT_EQ(all[before + 1]["body"], "Connection refused");
}

// Servers that announce "body-markup" get the body escaped, so the toast
// shows exactly the text passed in; the capabilities are asked once. Every
// toast carries Quindra's icon. Runs in a desktop of its own whose recorder
// announces markup (started by the test below).
TEST(FeedbackRealToast, MarkupServerChild) {
    if (!std::getenv("QUINDRA_FEEDBACK_MARKUP")) GTEST_SKIP() << "runs inside the test below";
    qt_app();
    platform::set_toast_icon(ASSETS.string());
    notify("Salt & pepper", "Salt & pepper <b>x</b> > y");
    notify("Second", "a&b");
    ASSERT_TRUE(_wait_for_notifications(5s));
    auto all = recorded_toasts();
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0]["summary"], "Salt & pepper") << "the summary is never markup";
    EXPECT_EQ(all[0]["body"], "Salt &amp; pepper &lt;b&gt;x&lt;/b&gt; &gt; y");
    EXPECT_EQ(all[1]["body"], "a&amp;b");
    std::string icon = "file://" + fs::canonical(ASSETS / "quindra_64.png").string();
    for (auto& t : all) {
        EXPECT_EQ(t["app_icon"], icon);
        EXPECT_EQ(t["hints"]["image-path"], icon);
    }
    std::ifstream caps(std::string(std::getenv("QUINDRA_NOTIFY_LOG")) + ".caps");
    int queries = 0;
    for (std::string line; std::getline(caps, line);) queries += !line.empty();
    EXPECT_EQ(queries, 1) << "the capabilities are asked once";
}

TEST(FeedbackRealToast, MarkupServerGetsTheBodyEscaped) {
    if (std::getenv("QUINDRA_FEEDBACK_NO_SERVICE") || std::getenv("QUINDRA_FEEDBACK_MARKUP")) GTEST_SKIP();
    ChildRun child = run_child(
        {std::string(QUINDRA_HARNESS_DIR) + "/desktop", "--no-keyring", "--no-tray", "--no-audio"},
        "FeedbackRealToast.MarkupServerChild",
        {{"QUINDRA_FEEDBACK_MARKUP", "1"}, {"QUINDRA_NOTIFY_CAPS", "body,body-markup,icon-static"}});
    EXPECT_TRUE(child.passed) << child.output;
}

// A server without markup gets the text as it is.
TEST(FeedbackRealToast, PlainServerGetsTheBodyUnescaped) {
    if (std::getenv("QUINDRA_FEEDBACK_NO_SERVICE") || std::getenv("QUINDRA_FEEDBACK_MARKUP")) GTEST_SKIP();
    qt_app();
    size_t before = recorded_toasts().size();
    notify("Salt & pepper", "Salt & pepper <b>x</b>");
    ASSERT_TRUE(_wait_for_notifications(5s));
    auto all = recorded_toasts();
    ASSERT_EQ(all.size(), before + 1);
    EXPECT_EQ(all[before]["body"], "Salt & pepper <b>x</b>");
}

// Runs in a desktop of its own with no notification service (started by the
// test below).
TEST(FeedbackRealToast, NoServiceChild) {
    if (!std::getenv("QUINDRA_FEEDBACK_NO_SERVICE")) GTEST_SKIP() << "runs inside the test below";
    qt_app();
    auto t0 = std::chrono::steady_clock::now();
    notify("Title", "Message");
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 100ms);
    ASSERT_TRUE(_wait_for_notifications(5s));
    EXPECT_TRUE(recorded_toasts().empty());
}

TEST(FeedbackRealToast, WithNoServiceTheFailureIsLogged) {
    if (std::getenv("QUINDRA_FEEDBACK_NO_SERVICE")) GTEST_SKIP();
    ChildRun child = run_child({std::string(QUINDRA_HARNESS_DIR) + "/desktop", "--no-notify", "--no-keyring",
                                "--no-tray", "--no-audio"},
                               "FeedbackRealToast.NoServiceChild", {{"QUINDRA_FEEDBACK_NO_SERVICE", "1"}});
    const std::string& text = child.output;
    EXPECT_TRUE(child.passed) << text;
    EXPECT_NE(text.find("\n[Notify] Failed: "), std::string::npos) << text;
    EXPECT_NE(text.find("org.freedesktop.Notifications"), std::string::npos) << "the bus's own message: " << text;
}

std::string command_output(const std::string& cmd) {
    std::string out;
    if (FILE* p = popen(cmd.c_str(), "r")) {
        char buf[4096];
        std::size_t n;
        while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
        pclose(p);
    }
    return out;
}

// The sounds really reach the sound server: record the default sink's
// monitor while one plays; a second one after the first has ended opens the
// output again.
TEST(FeedbackRealSound, PlaysOnThePulseAudioSink) {
    if (std::getenv("QUINDRA_FEEDBACK_NO_SERVICE") || std::getenv("QUINDRA_FEEDBACK_MARKUP")) GTEST_SKIP();
    ASSERT_NE(std::getenv("PULSE_SERVER"), nullptr) << "run under tests/harness/desktop";
    fs::path raw = fs::temp_directory_path() / ("quindra-sink-" + std::to_string(getpid()) + ".raw");
    pid_t rec = spawn({"parec", "-d", "@DEFAULT_MONITOR@", "--raw", "--format=s16le", "--rate=44100",
                       "--channels=1", "--latency-msec=20"},
                      raw.string());
    ASSERT_GT(rec, 0);
    std::this_thread::sleep_for(700ms);
    int started = _sound_threads_started();
    const std::string mine = "application.process.id = \"" + std::to_string(getpid()) + "\"";
    play_sound((ASSETS / "sound_start.mp3").string());
    play_sound((ASSETS / "no_such_sound.mp3").string());
    EXPECT_EQ(_sound_threads_started(), started + 1);
    std::this_thread::sleep_for(60ms);
    const std::string while_playing = command_output("pactl list sink-inputs");
    EXPECT_NE(while_playing.find(mine), std::string::npos) << "our playback stream while the sound plays";
    ASSERT_TRUE(_wait_for_sounds(5s));
    // Between sounds nothing of ours plays on the server: no playback
    // stream of this process is left (an output left open would be fed silence for ever).
    const std::string streams = command_output("pactl list sink-inputs");
    EXPECT_EQ(streams.find(mine), std::string::npos) << streams;
    // The null sink renders in large blocks, so its monitor hands the
    // recorder the sound late: wait until the recording covers the whole
    // run so far and a second more.
    const auto enough = static_cast<std::uintmax_t>(44100 * 2 * 4);
    for (auto end = std::chrono::steady_clock::now() + 8s; std::chrono::steady_clock::now() < end;) {
        std::error_code ec;
        if (fs::file_size(raw, ec) >= enough) break;
        std::this_thread::sleep_for(50ms);
    }
    kill(rec, SIGTERM);
    waitpid(rec, nullptr, 0);

    std::ifstream in(raw, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), {});
    fs::remove(raw);
    size_t n = bytes.size() / 2;
    ASSERT_GT(n, 44100u / 2) << "the recording ran";
    const int16_t* s = reinterpret_cast<const int16_t*>(bytes.data());
    // Loud 10 ms windows: the sound lasts about 0.2 s.
    int loud = 0, peak = 0;
    for (size_t i = 0; i + 441 <= n; i += 441) {
        double sum = 0;
        for (size_t j = i; j < i + 441; ++j) {
            sum += double(s[j]) * s[j];
            peak = std::max(peak, std::abs(int(s[j])));
        }
        if (std::sqrt(sum / 441) > 300) ++loud;
    }
    EXPECT_GE(loud, 8) << "peak " << peak;
    EXPECT_LE(loud, 40);
    EXPECT_LT(peak, 32767 / 2) << "soft, not full scale";
}

// A file that does not decode rings the X bell instead.
TEST(FeedbackRealSound, UndecodableFileRingsTheBell) {
    if (std::getenv("QUINDRA_FEEDBACK_NO_SERVICE")) GTEST_SKIP();
    Display* d = XOpenDisplay(nullptr);
    ASSERT_NE(d, nullptr);
    int opcode, event_base, error_base, major = XkbMajorVersion, minor = XkbMinorVersion;
    ASSERT_TRUE(XkbQueryExtension(d, &opcode, &event_base, &error_base, &major, &minor));
    XkbSelectEvents(d, XkbUseCoreKbd, XkbBellNotifyMask, XkbBellNotifyMask);
    XSync(d, False);

    fs::path bad = fs::temp_directory_path() / ("quindra-bad-" + std::to_string(getpid()) + ".mp3");
    std::ofstream(bad) << "this is not an mp3 file";
    play_sound(bad.string());
    ASSERT_TRUE(_wait_for_sounds(5s));
    fs::remove(bad);

    int bells = 0;
    auto end = std::chrono::steady_clock::now() + 2s;
    while (bells == 0 && std::chrono::steady_clock::now() < end) {
        while (XPending(d)) {
            XEvent e;
            XNextEvent(d, &e);
            if (e.type == event_base && reinterpret_cast<XkbEvent*>(&e)->any.xkb_type == XkbBellNotify) ++bells;
        }
        std::this_thread::sleep_for(20ms);
    }
    XCloseDisplay(d);
    EXPECT_EQ(bells, 1);
}

// At the end of the process (started by the test below, because the mixer
// stays closed afterwards): the playing sound stops at once, the output
// closes, and a later sound opens nothing.
TEST(FeedbackRealSound, StoppedChild) {
    if (!std::getenv("QUINDRA_FEEDBACK_STOPPED")) GTEST_SKIP() << "runs inside the test below";
    const std::string mine = "application.process.id = \"" + std::to_string(getpid()) + "\"";
    play_sound((ASSETS / "sound_start.mp3").string());
    std::this_thread::sleep_for(60ms);
    ASSERT_NE(command_output("pactl list sink-inputs").find(mine), std::string::npos) << "the sound plays";
    stop_sounds();
    EXPECT_TRUE(_wait_for_sounds(0ms)) << "no playback is left running";
    EXPECT_EQ(command_output("pactl list sink-inputs").find(mine), std::string::npos) << "the output is closed";
    const int started = _sound_threads_started();
    play_sound((ASSETS / "sound_stop.mp3").string());
    EXPECT_EQ(_sound_threads_started(), started + 1);
    ASSERT_TRUE(_wait_for_sounds(5s));
    EXPECT_EQ(command_output("pactl list sink-inputs").find(mine), std::string::npos) << "nothing opened it again";
}

TEST(FeedbackRealSound, StopSoundsEndsThePlaybackAndClosesTheOutput) {
    if (std::getenv("QUINDRA_FEEDBACK_NO_SERVICE") || std::getenv("QUINDRA_FEEDBACK_MARKUP") ||
        std::getenv("QUINDRA_FEEDBACK_STOPPED"))
        GTEST_SKIP();
    ASSERT_NE(std::getenv("PULSE_SERVER"), nullptr) << "run under tests/harness/desktop";
    ChildRun child = run_child({}, "FeedbackRealSound.StoppedChild", {{"QUINDRA_FEEDBACK_STOPPED", "1"}});
    EXPECT_TRUE(child.passed) << child.output;
}
