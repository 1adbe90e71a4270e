// The Wayland backend on a real virtual KWin (tests/harness/desktop --kwin):
// the pieces KWin grants a program its desktop entry names, chords of fake
// input into a native Qt field, the window in front through Plasma's window
// management, the clipboard through data control against wl-clipboard, the
// overlay's layer surface as KWin maps it, and the GlobalShortcuts portal's
// press and release of a key pressed at KWin.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QGuiApplication>
#include <atomic>
#include <iostream>
#include <map>
#include <mutex>

#include "kwin_session.h"
#include "quindra_win/platform/clipboard.h"
#include "quindra_win/platform/desktop_shortcuts.h"
#include "quindra_win/platform/foreground.h"
#include "quindra_win/platform/keyboard.h"
#include "quindra_win/platform/system.h"
#include "quindra_win/platform/wayland/wayland.h"
#include "quindra_win/platform/window.h"
#include "quindra_win/ui/recording_overlay.h"
#include "scratch_dir.h"
#include "sway_session.h"

namespace p = quindra::platform;
namespace wl = quindra::platform::wayland;
using namespace quindra::testing;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

namespace {

// The Qt field in a native Wayland window; its text is in OUT.
struct QtField {
    std::filesystem::path out;
    Child child;
    explicit QtField(const std::filesystem::path& dir) : out(dir / "qt") {
        std::filesystem::create_directories(dir);
        setenv("QT_QPA_PLATFORM", "wayland", 1);
        child = Child({QUINDRA_QT_FIELD, out.string()});
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
        EXPECT_TRUE(
            wait_until([&] { return std::filesystem::exists(out.string() + ".focus"); }, 20s))
            << "the Qt field did not get the focus";
    }
    std::string text() const { return read_file(out); }
};

}  // namespace

TEST(KWinSession, FindsEveryPieceKWinGrantsAndWarnsOfNone) {
    ASSERT_TRUE(wl::connected());
    EXPECT_EQ(wl::pieces_line(),
              "[Wayland] Compositor KWin: found fake input (keys), data control (clipboard), data "
              "control v2 "
              "(PRIMARY selection), Plasma window management (window in front), layer shell "
              "(overlay); missing none");
    p::SessionReport r = p::desktop_session_report();
    EXPECT_EQ(r.log_line, wl::pieces_line());
    EXPECT_EQ(r.warning, "");
}

TEST(KWinKeys, ChordsOfFakeInputReachANativeQtFieldAndTheFocusIsKnown) {
    auto dir = scratch_dir("kwin-keys");
    QtField field(dir);
    // The window in front: the field's process, told by KWin.
    ASSERT_TRUE(wait_until([&] { return p::foreground_executable() == "qt_field"; }, 5s))
        << "in front: " << p::foreground_executable();
    const p::WindowMark mark = p::focused_window();
    EXPECT_NE(mark, 0u);
    // Ctrl+V of our text, then Ctrl+Z takes it back out.
    p::clipboard_set_text("pasted by fake input");
    p::send_chord("ctrl+v");
    EXPECT_TRUE(wait_until([&] { return field.text() == "pasted by fake input"; }, 5s))
        << field.text();
    p::send_chord("ctrl+z");
    EXPECT_TRUE(wait_until([&] { return field.text().empty(); }, 5s)) << field.text();
    // Shift+Insert pastes too; a held Shift let go by us is let go for KWin.
    p::send_chord("shift+insert");
    EXPECT_TRUE(wait_until([&] { return field.text() == "pasted by fake input"; }, 5s))
        << field.text();
    p::send_key_up("shift");
    EXPECT_THROW(p::send_chord("ctrl+q"), p::UnknownKeyError);
    EXPECT_THROW(p::send_key_up("no such key"), p::UnknownKeyError);
    // A second field is another window of the same program.
    QtField second(dir / "second");
    ASSERT_TRUE(
        wait_until([&] { return p::focused_window() != mark && p::focused_window() != 0; }, 5s));
}

TEST(KWinClipboard, TextGoesBothWaysOnClipboardAndPrimary) {
    for (bool primary : {false, true}) {
        SCOPED_TRACE(primary ? "PRIMARY" : "CLIPBOARD");
        auto set = primary ? p::primary_set_text : p::clipboard_set_text;
        auto get = primary ? p::primary_get_text : p::clipboard_get_text;
        const std::string text = "ünïcödé ✓ — 字 " + std::string(primary ? "primary" : "clipboard");
        set(text);
        RunResult r = run(std::string("wl-paste -n") + (primary ? " -p" : "") + " 2>&1");
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_EQ(r.out, text);
        std::vector<std::string> argv = {"wl-copy", "--foreground"};
        if (primary) argv.push_back("--primary");
        argv.insert(argv.end(), {"--", "another program's " + text});
        Child owner(argv);
        EXPECT_TRUE(wait_until(
            [&] {
                try {
                    return get() == "another program's " + text;
                } catch (const p::ClipboardError&) {
                    return false;
                }
            },
            5s));
    }
}

TEST(KWinOverlay, TheLayerSurfaceIsMappedAtTheBottomCentreAndTakesNoFocus) {
    auto dir = scratch_dir("kwin-overlay");
    QtField below(dir);
    ASSERT_TRUE(p::overlay_surface_available());
    quindra::RecordingOverlay overlay(nullptr);
    overlay.show(quindra::COLOR_GREEN);
    ASSERT_TRUE(wait_until(
        [&] {
            QCoreApplication::processEvents();
            return overlay.is_visible();
        },
        3s));
    EXPECT_TRUE(overlay._native_now());
    // KWin's own list of its windows: the overlay's surface, 180 x 34 at the
    // bottom centre, 60 px up, and the field keeps the focus.
    KWinWindow pill;
    ASSERT_TRUE(wait_until(
        [&] {
            QCoreApplication::processEvents();
            for (const KWinWindow& w : kwin_windows())
                if (w.pid == getpid()) {
                    pill = w;
                    return true;
                }
            return false;
        },
        10s))
        << "KWin shows no window of ours";
    EXPECT_EQ(pill.width, 180);
    EXPECT_EQ(pill.height, 34);
    EXPECT_EQ(pill.x, (1280 - 180) / 2);
    EXPECT_EQ(pill.y, 800 - 60 - 34);
    EXPECT_FALSE(pill.active);
    EXPECT_TRUE(std::filesystem::exists(below.out.string() + ".focus"));
    EXPECT_EQ(p::foreground_executable(), "qt_field");
    overlay.hide();
    EXPECT_TRUE(wait_until(
        [&] {
            QCoreApplication::processEvents();
            for (const KWinWindow& w : kwin_windows())
                if (w.pid == getpid()) return false;
            return true;
        },
        10s))
        << "the overlay stayed mapped";
}

TEST(KWinShortcuts, APressAndReleaseAtKWinReachUsThroughThePortal) {
    std::mutex m;
    std::vector<std::string> seen;
    p::DesktopShortcuts s = p::bind_desktop_shortcuts(
        {{"dictate", "Dictate", "F9"}, {"voice-command", "Voice command", "SHIFT+F9"}},
        [&](const std::string& id, bool pressed) {
            std::lock_guard lock(m);
            seen.push_back(id + (pressed ? " pressed" : " released"));
        },
        nullptr);
    ASSERT_TRUE(s.offered);
    ASSERT_EQ(s.problem, "");
    std::map<std::string, std::string> bound;
    for (const auto& b : s.bound) bound[b.id] = b.trigger;
    EXPECT_EQ(bound["dictate"], "F9");
    EXPECT_EQ(bound["voice-command"], "Shift+F9");
    auto got = [&](std::vector<std::string> want) {
        return wait_until(
            [&] {
                std::lock_guard lock(m);
                return seen == want;
            },
            5s);
    };
    KWinKeyboard keys;
    ASSERT_TRUE(keys.ready()) << "kwin_key got no fake input";
    ASSERT_TRUE(keys.send("down F9"));
    EXPECT_TRUE(got({"dictate pressed"}));
    keys.send("up F9");
    EXPECT_TRUE(got({"dictate pressed", "dictate released"}));
    keys.send("down LEFTSHIFT");
    keys.send("down F9");
    keys.send("up F9");
    keys.send("up LEFTSHIFT");
    EXPECT_TRUE(got({"dictate pressed", "dictate released", "voice-command pressed",
                     "voice-command released"}));
    std::lock_guard lock(m);
    for (const auto& s : seen) std::cerr << "seen: " << s << "\n";
}

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    // KWin grants fake input and window management to this program by its
    // desktop entry, which must be there before the first connection.
    allow_at_kwin("quindra-kwin-backend-test", "/proc/self/exe");
    allow_at_kwin("quindra-kwin-key", QUINDRA_KWIN_KEY);
    // As the program does at start: no longer dumpable, which hides
    // /proc/self/exe from KWin, so the connection must come first.
    p::keep_memory_private();
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    return RUN_ALL_TESTS();
}
