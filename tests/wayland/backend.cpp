// The Wayland backend on a real headless sway (tests/harness/desktop --sway):
// the pieces it finds, the clipboard and PRIMARY through data control
// against wl-clipboard, chords of its virtual keyboard into foot and into a
// native GTK field, the window in front through sway's IPC, and the
// overlay's layer surface in a screenshot, with the focus left alone.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QImage>
#include <QPainter>

#include "quindra_win/platform/clipboard.h"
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

// What wl-paste reads from the compositor (CLIPBOARD, or PRIMARY with -p).
RunResult wl_paste(bool primary) { return run(std::string("wl-paste -n") + (primary ? " -p" : "") + " 2>/dev/null"); }

// foot running the terminal test program: what is typed into it lands in OUT.typed.
struct Foot {
    std::filesystem::path out;
    Child child;
    explicit Foot(const std::filesystem::path& dir) : out(dir / "foot") {
        child = Child({"foot", "--log-level=error", "-a", "foot", "python3", QUINDRA_TERMINAL_PROGRAM, out.string()});
        EXPECT_TRUE(wait_until([&] { return std::filesystem::exists(out.string() + ".ready") && has_window(child.pid()); },
                               15s))
            << "foot did not start";
    }
    std::string typed() const { return read_file(out.string() + ".typed"); }
};

// The native GTK field; its text is in OUT.
struct GtkField {
    std::filesystem::path out;
    Child child;
    GtkField(const std::filesystem::path& dir, const std::string& start) : out(dir / "gtk") {
        child = Child({"/usr/bin/python3", QUINDRA_GTK_FIELD, out.string(), start});
        EXPECT_TRUE(wait_until([&] { return std::filesystem::exists(out) && has_window(child.pid()); }, 15s))
            << "the GTK field did not start";
    }
    std::string text() const { return read_file(out); }
};

// The focus may reach a new window a little after sway reports it mapped,
// and sway may drop a virtual keyboard's very first key: so a chord is
// trusted only once a probe (Ctrl+V, typed as ^V into the raw terminal) has
// landed.
void probe_foot(const Foot& foot) {
    ASSERT_TRUE(focus_pid(foot.child.pid()));
    bool landed = false;
    for (int i = 0; i < 10 && !landed; ++i) {
        p::send_chord("ctrl+v");
        landed = wait_until([&] { return foot.typed().find('\x16') != std::string::npos; }, 500ms);
    }
    ASSERT_TRUE(landed) << "no probe key reached foot";
}

QImage screenshot(const std::filesystem::path& dir) {
    auto file = dir / "shot.png";
    std::filesystem::remove(file);
    RunResult r = run("grim '" + file.string() + "' 2>&1");
    EXPECT_EQ(r.status, 0) << r.out;
    return QImage(QString::fromStdString(file.string()));
}

}  // namespace

TEST(WaylandSession, FindsEveryPieceOfSwayAndSaysHowToBindTheHotkey) {
    ASSERT_TRUE(wl::connected());
    EXPECT_EQ(wl::pieces_line(),
              "[Wayland] Compositor sway: found virtual keyboard (keys), data control (clipboard), data control v2 "
              "(PRIMARY selection), sway IPC (window in front), foreign toplevels (window in front, app id only), "
              "layer shell (overlay); missing none");
    p::SessionReport r = p::desktop_session_report();
    EXPECT_EQ(r.log_line, wl::pieces_line());
    // This sway binds no key to Quindra: the hotkey is heard only in X11
    // windows, or not at all without XWayland.
    EXPECT_THAT(r.warning, HasSubstr(std::getenv("DISPLAY") ? "hears its hotkey only while an X11 window is in front"
                                                            : "but cannot hear its hotkey."));
    EXPECT_THAT(r.warning, HasSubstr("bindsym --no-repeat Control_R exec quindra --hotkey press"));
    EXPECT_THAT(r.warning, HasSubstr("bindsym --release Control_R exec quindra --hotkey release"));
}

TEST(WaylandSession, NoWarningOnceSwayBindsAKeyToQuindra) {
    const std::filesystem::path conf = std::filesystem::path(std::getenv("QUINDRA_DESKTOP_DIR")) / "sway.conf";
    const std::string original = read_file(conf);
    {
        std::ofstream(conf, std::ios::app) << "bindsym --no-repeat Control_R exec quindra --hotkey press\n"
                                           << "bindsym --release Control_R exec quindra --hotkey release\n";
    }
    ASSERT_EQ(run("swaymsg reload 2>&1").status, 0);
    EXPECT_EQ(p::desktop_session_report().warning, "");
    std::ofstream(conf, std::ios::trunc) << original;
    ASSERT_EQ(run("swaymsg reload 2>&1").status, 0);
    EXPECT_NE(p::desktop_session_report().warning, "");
}

TEST(WaylandClipboard, TextGoesBothWaysOnClipboardAndPrimary) {
    const std::string big(1 << 20, 'x');  // more than a pipe holds at once
    const std::string texts[] = {"plain words", "ünïcödé ✓ — 字", big};
    for (bool primary : {false, true}) {
        SCOPED_TRACE(primary ? "PRIMARY" : "CLIPBOARD");
        auto set = primary ? p::primary_set_text : p::clipboard_set_text;
        auto get = primary ? p::primary_get_text : p::clipboard_get_text;
        for (const auto& text : texts) {
            SCOPED_TRACE(text.substr(0, 20));
            // Ours, read by another program while this thread does nothing.
            set(text);
            RunResult r = wl_paste(primary);
            EXPECT_EQ(r.status, 0);
            EXPECT_TRUE(r.out == text) << "wl-paste read " << r.out.size() << " bytes";
            EXPECT_EQ(get(), text);
            // Another program's, read by us.
            std::vector<std::string> argv = {"wl-copy", "--foreground"};
            if (primary) argv.push_back("--primary");
            argv.insert(argv.end(), {"--", text});
            Child owner(argv);
            EXPECT_TRUE(wait_until(
                [&] {
                    try {
                        return get() == text;
                    } catch (const p::ClipboardError&) {
                        return false;
                    }
                },
                5s));
            owner.stop();
        }
        // The empty text leaves nothing there.
        set("something");
        set("");
        EXPECT_NE(wl_paste(primary).status, 0) << "the selection is still there";
        EXPECT_EQ(get(), "");
    }
}

TEST(WaylandClipboard, AnOwnerWithoutTextReadsAsEmpty) {
    auto dir = scratch_dir("wl-clip");
    {
        std::ofstream(dir / "blob.png", std::ios::binary) << std::string("\x89PNG\r\n\x1a\n", 8) << "not really";
    }
    p::clipboard_set_text("before");
    Child owner({"sh", "-c", "exec wl-copy --foreground --type image/png < '" + (dir / "blob.png").string() + "'"});
    ASSERT_TRUE(wait_until([] { return run("wl-paste -l 2>/dev/null").out.find("image/png") != std::string::npos; }, 5s));
    EXPECT_EQ(p::clipboard_get_text(), "");
}

TEST(WaylandKeys, ChordsOfTheVirtualKeyboardPasteIntoFootAndItIsKnownAsATerminal) {
    auto dir = scratch_dir("wl-foot");
    Foot foot(dir);
    probe_foot(foot);
    // The window in front, through sway's IPC: foot's own process.
    auto f = wl::focused_window();
    ASSERT_TRUE(f.has_value());
    EXPECT_EQ(f->pid, foot.child.pid());
    EXPECT_EQ(f->app_id, "foot");
    EXPECT_EQ(p::foreground_executable(), "foot");
    p::EditKeys keys = p::foreground_edit_keys();
    EXPECT_EQ(keys.style, p::EditKeys::Style::Terminal);
    EXPECT_EQ(keys.terminal, "foot");
    // foot pastes with Ctrl+Shift+V.
    p::clipboard_set_text("pasted into foot ✓");
    p::send_chord("ctrl+shift+v");
    EXPECT_TRUE(wait_until([&] { return foot.typed().find("pasted into foot ✓") != std::string::npos; }, 3s))
        << "foot got: " << foot.typed();
    // Key-up synthesis is harmless: nothing is typed by it.
    const std::string before = foot.typed();
    p::send_key_up("shift");
    p::send_key_up("right alt");
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(foot.typed(), before);
    EXPECT_THROW(p::send_key_up("no such key"), p::UnknownKeyError);
    EXPECT_THROW(p::send_chord("ctrl+q"), p::UnknownKeyError);
    // No key of the desktop is seen from a Wayland window: none held.
    EXPECT_FALSE(p::is_key_pressed("shift"));
}

TEST(WaylandForeground, AnXWaylandTerminalByItsClassAndForeignToplevelsWithoutSwayIpc) {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no XWayland on this sway";
    auto dir = scratch_dir("wl-front");
    // xterm on XWayland: sway's tree gives its pid and X class.
    const std::string out = (dir / "xterm").string();
    Child xterm({"xterm", "-class", "XTerm", "-e", "python3", QUINDRA_TERMINAL_PROGRAM, out});
    ASSERT_TRUE(wait_until([&] { return has_window(xterm.pid()) && std::filesystem::exists(out + ".ready"); }, 15s));
    ASSERT_TRUE(focus_pid(xterm.pid()));
    // Our keys and our PRIMARY reach the X11 window too (sway hands both to XWayland).
    p::primary_set_text("into xterm");
    bool pasted = false;
    for (int i = 0; i < 10 && !pasted; ++i) {
        p::send_chord("shift+insert");
        pasted = wait_until([&] { return read_file(out + ".typed").find("into xterm") != std::string::npos; }, 500ms);
    }
    EXPECT_TRUE(pasted) << read_file(out + ".typed");
    auto f = wl::focused_window();
    ASSERT_TRUE(f.has_value());
    EXPECT_EQ(f->pid, xterm.pid());
    EXPECT_EQ(f->x_class, "xterm");
    EXPECT_EQ(f->app_id, "");
    EXPECT_EQ(p::foreground_executable(), "xterm");
    EXPECT_EQ(p::foreground_edit_keys().style, p::EditKeys::Style::PrimaryTerminal);
    // Without sway's IPC (another wlroots compositor): the activated foreign
    // toplevel, known by its app_id alone.
    Foot foot(dir);
    ASSERT_TRUE(focus_pid(foot.child.pid()));
    const std::string sock = std::getenv("SWAYSOCK");
    unsetenv("SWAYSOCK");
    std::optional<wl::Focused> seen;
    EXPECT_TRUE(wait_until(
        [&] {
            seen = wl::focused_window();
            return seen && seen->app_id == "foot";
        },
        3s));
    setenv("SWAYSOCK", sock.c_str(), 1);
    ASSERT_TRUE(seen.has_value());
    EXPECT_EQ(seen->pid, 0);
}

TEST(WaylandForeground, TwoWindowsOfOneProgramGetMarksOfTheirOwn) {
    auto dir = scratch_dir("wl-marks");
    // One foot server process, two windows of it.
    const std::string sock = (dir / "foot.sock").string();
    Child server({"foot", "--log-level=error", "--server=" + sock});
    ASSERT_TRUE(wait_until([&] { return std::filesystem::exists(sock); }, 10s));
    Child c1({"footclient", "--server-socket=" + sock, "sleep", "60"});
    Child c2({"footclient", "--server-socket=" + sock, "sleep", "60"});
    std::vector<long> ids;
    ASSERT_TRUE(wait_until(
        [&] {
            ids.clear();
            std::function<void(const nlohmann::json&)> walk = [&](const nlohmann::json& n) {
                if (n.value("pid", 0L) == server.pid()) ids.push_back(n["id"].get<long>());
                for (const char* key : {"nodes", "floating_nodes"})
                    if (n.contains(key))
                        for (const auto& c : n[key]) walk(c);
            };
            walk(sway_tree());
            return ids.size() == 2;
        },
        10s));
    auto focus_con = [](long id) {
        run("swaymsg '[con_id=" + std::to_string(id) + "] focus' >/dev/null 2>&1");
        return wait_until([&] {
            auto f = focused_node(sway_tree());
            return f && (*f)["id"].get<long>() == id;
        }, 5s);
    };
    ASSERT_TRUE(focus_con(ids[0]));
    const p::WindowMark m1 = p::focused_window();
    EXPECT_NE(m1, 0u);
    EXPECT_EQ(p::focused_window(), m1);
    ASSERT_TRUE(focus_con(ids[1]));
    const p::WindowMark m2 = p::focused_window();
    EXPECT_NE(m2, 0u);
    EXPECT_NE(m2, m1) << "two windows of one program took one mark";
    ASSERT_TRUE(focus_con(ids[0]));
    EXPECT_EQ(p::focused_window(), m1);
}

TEST(WaylandKeys, CopyAndPasteInANativeGtkField) {
    auto dir = scratch_dir("wl-gtk");
    GtkField field(dir, "SELECTED WORDS");
    ASSERT_TRUE(focus_pid(field.child.pid()));
    ASSERT_TRUE(wait_until([&] { return std::filesystem::exists(field.out.string() + ".ready"); }, 5s));
    EXPECT_EQ(p::foreground_edit_keys().style, p::EditKeys::Style::Standard);
    EXPECT_EQ(p::foreground_executable(), "python3.11");
    // The selection, copied by Ctrl+C (a voice command's capture).
    p::clipboard_set_text("");
    bool copied = false;
    for (int i = 0; i < 10 && !copied; ++i) {
        p::send_chord("ctrl+c");
        copied = wait_until([] { return p::clipboard_get_text() == "SELECTED WORDS"; }, 500ms);
    }
    EXPECT_TRUE(copied) << "clipboard: " << p::clipboard_get_text();
    // Ctrl+V replaces the selection with our text.
    p::clipboard_set_text("dictated text");
    p::send_chord("ctrl+v");
    EXPECT_TRUE(wait_until([&] { return field.text() == "dictated text"; }, 3s)) << field.text();
}

TEST(WaylandOverlay, TheDrawnPillShowsAtTheBottomCentreAndTakesNoFocus) {
    auto dir = scratch_dir("wl-overlay");
    GtkField below(dir, "");
    ASSERT_TRUE(focus_pid(below.child.pid()));
    ASSERT_TRUE(p::overlay_surface_available());
    std::this_thread::sleep_for(300ms);  // foot has drawn its window
    const QImage before = screenshot(dir);
    ASSERT_EQ(before.size(), QSize(1280, 800));
    // The overlay's own code draws it, into the layer surface.
    quindra::RecordingOverlay overlay(nullptr);
    overlay.show(quindra::COLOR_GREEN);
    ASSERT_TRUE(wait_until(
        [&] {
            QCoreApplication::processEvents();
            return overlay.is_visible();
        },
        3s));
    EXPECT_TRUE(overlay._native_now());
    EXPECT_EQ(overlay._window(), nullptr);  // no window of the toolkit
    for (int i = 0; i < 10; ++i) {
        QCoreApplication::processEvents();
        std::this_thread::sleep_for(35ms);
    }
    QImage shot = screenshot(dir);
    ASSERT_EQ(shot.size(), QSize(1280, 800));
    const int left = (1280 - 180) / 2, top = 800 - 60 - 34;
    // Everything outside the pill's box is as it was; inside, it changed.
    auto differs = [](const QImage& a, const QImage& b, QRect r) {
        int n = 0;
        for (int x = r.left(); x <= r.right(); ++x)
            for (int y = r.top(); y <= r.bottom(); ++y) n += a.pixel(x, y) != b.pixel(x, y);
        return n;
    };
    const QRect box(left, top, 180, 34);
    EXPECT_EQ(differs(before, shot, QRect(0, 0, 1280, top)), 0);
    EXPECT_EQ(differs(before, shot, QRect(0, top + 34, 1280, 800 - top - 34)), 0);
    EXPECT_EQ(differs(before, shot, QRect(0, top, left, 34)), 0);
    EXPECT_EQ(differs(before, shot, QRect(left + 180, top, 1280 - left - 180, 34)), 0);
    EXPECT_GT(differs(before, shot, box), 500);
    // The label is white.
    int white = 0;
    for (int x = left; x < left + 180; ++x)
        for (int y = top; y < top + 34; ++y) white += shot.pixelColor(x, y).lightness() > 240;
    EXPECT_GT(white, 20);
    // Some bar in the accent colour (green, blended at the pill's opacity).
    int green = 0;
    for (int x = left; x < left + 180; ++x)
        for (int y = top; y < top + 34; ++y) {
            QColor c = shot.pixelColor(x, y);
            if (c.green() > c.red() + 50 && c.green() > c.blue() + 50) ++green;
        }
    EXPECT_GT(green, 20);
    // The focus stayed with the window below.
    EXPECT_EQ(focused_pid(), below.child.pid());
    overlay.hide();
    ASSERT_TRUE(wait_until(
        [&] {
            QCoreApplication::processEvents();
            return !overlay.is_visible();
        },
        3s));
    std::this_thread::sleep_for(100ms);
    QImage after = screenshot(dir);
    EXPECT_EQ(differs(before, after, box), 0) << "the pill is still there";
}

TEST(WaylandOverlay, OnAScaledOutputThePillIsDrawnAtTheOutputsScale) {
    auto dir = scratch_dir("wl-scale");
    run("swaymsg output HEADLESS-1 scale 2 >/dev/null");
    struct Restore {
        ~Restore() { run("swaymsg output HEADLESS-1 scale 1 >/dev/null"); }
    } restore;
    ASSERT_TRUE(wait_until([] { return p::overlay_surface_scale() == 2; }, 3s));
    std::this_thread::sleep_for(300ms);
    const QImage before = screenshot(dir);
    ASSERT_EQ(before.size(), QSize(1280, 800));  // device pixels; the layout is 640 x 400
    quindra::RecordingOverlay overlay(nullptr);
    overlay.show(quindra::COLOR_BLUE);
    for (int i = 0; i < 15; ++i) {
        QCoreApplication::processEvents();
        std::this_thread::sleep_for(35ms);
    }
    ASSERT_TRUE(overlay._native_now());
    const QImage shot = screenshot(dir);
    // The pill's box in device pixels: bottom centre, 60 layout pixels up.
    const QRect box((640 - 180) / 2 * 2, (400 - 60 - 34) * 2, 360, 68);
    QRect changed;
    for (int x = 0; x < 1280; ++x)
        for (int y = 0; y < 800; ++y)
            if (before.pixel(x, y) != shot.pixel(x, y)) changed |= QRect(x, y, 1, 1);
    EXPECT_TRUE(box.contains(changed)) << changed.x() << "," << changed.y() << " " << changed.width() << "x"
                                       << changed.height();
    EXPECT_GT(changed.width(), 340);
    EXPECT_GT(changed.height(), 60);
    overlay.hide();
    for (int i = 0; i < 5; ++i) {
        QCoreApplication::processEvents();
        std::this_thread::sleep_for(20ms);
    }
}

TEST(WaylandOverlay, AClickOnThePillReachesTheWindowBelow) {
    if (std::getenv("DISPLAY"))
        GTEST_SKIP() << "sway 1.7 crashes on pointer motion while XWayland runs: checked on a sway without it";
    auto dir = scratch_dir("wl-click");
    GtkField below(dir, "");
    ASSERT_TRUE(focus_pid(below.child.pid()));
    const int x = 1280 / 2, y = 800 - 60 - 34 / 2;  // the pill's middle
    std::vector<std::uint32_t> pill(180 * 34, 0xC80D0D0Du);  // opaque enough to be seen, premultiplied
    ASSERT_TRUE(p::overlay_surface_show(pill.data(), 180, 34, 180 * 4, 60));
    std::this_thread::sleep_for(200ms);
    const auto clicks = below.out.string() + ".clicks";
    RunResult click = run(std::string(QUINDRA_WL_CLICK) + " " + std::to_string(x) + " " + std::to_string(y) +
                          " 1280 800 2>&1");
    EXPECT_EQ(click.status, 0) << click.out;
    // The field appends a whole line per press: wait for the line, not for the file.
    EXPECT_TRUE(wait_until([&] { return read_file(clicks).ends_with('\n'); }, 3s)) << "the click did not pass";
    EXPECT_EQ(read_file(clicks), std::to_string(x) + " " + std::to_string(y) + "\n");
    EXPECT_EQ(focused_pid(), below.child.pid());
    p::overlay_surface_hide();
}

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    // Qt only draws and runs timers here: no window of its own.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    return RUN_ALL_TESTS();
}
