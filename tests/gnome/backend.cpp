// GNOME's Wayland session on a real headless mutter with XWayland and the
// desktop portals (tests/harness/desktop --mutter): the custom keyboard
// shortcut written through GSettings (a key file of the desktop's own) beside
// the user's, the session's report, no key into a Wayland window before the
// user's yes, then the RemoteDesktop portal's keys (the question answered
// at the keyboard) pasting with Shift+Insert from the X11 clipboard, which
// mutter bridges to the Wayland field, and a Wayland program's copy read
// through XWayland.
//
// The shortcut test comes first: GSettings' key file is seeded by the
// gsettings tool before this process first reads it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QGuiApplication>

#include <atomic>
#include <csignal>
#include <mutex>

#include "quindra_win/platform/clipboard.h"
#include "quindra_win/platform/desktop_guidance.h"
#include "quindra_win/platform/foreground.h"
#include "quindra_win/platform/keyboard.h"
#include "quindra_win/platform/system.h"
#include "quindra_win/platform/wayland/gnome.h"
#include "quindra_win/ui/paster.h"
#include "scratch_dir.h"
#include "sway_session.h"

namespace p = quindra::platform;
using namespace quindra::testing;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

namespace {

const std::string BASE = "/org/gnome/settings-daemon/plugins/media-keys/custom-keybindings/";
const std::string CUSTOM = "org.gnome.settings-daemon.plugins.media-keys.custom-keybinding:";

std::string gsettings(const std::string& args) {
    RunResult r = run("gsettings " + args + " 2>&1");
    EXPECT_EQ(r.status, 0) << "gsettings " << args << ": " << r.out;
    while (!r.out.empty() && r.out.back() == '\n') r.out.pop_back();
    return r.out;
}

// The native GTK field (tests/wayland/gtk_field.py): its text in OUT, its
// focus in OUT.focus.
struct GtkField {
    std::filesystem::path out;
    Child child;
    GtkField(const std::filesystem::path& dir, const std::string& start) : out(dir / "gtk") {
        child = Child({"/usr/bin/python3", QUINDRA_GTK_FIELD, out.string(), start});
        EXPECT_TRUE(wait_for_focus("in")) << "the GTK field did not start with the focus";
    }
    std::string text() const { return read_file(out); }
    bool wait_for_focus(const std::string& state) const {
        return wait_until([&] { return read_file(out.string() + ".focus") == state; }, 20s);
    }
};

TEST(GnomeShortcut, IsAddedBesideTheUsersOwnWithoutTakingTheirKeyOrPlace) {
    ASSERT_TRUE(p::desktop_shortcut_offered()) << "mutter's session with GNOME's shortcut settings expected";
    // The user's shortcut on Ctrl+Alt+D (in a spelling of its own), and an
    // unlisted entry left at the path Quindra would take first.
    gsettings("set org.gnome.settings-daemon.plugins.media-keys custom-keybindings \"['" + BASE + "custom0/']\"");
    gsettings("set " + CUSTOM + BASE + "custom0/ name 'Mine'");
    gsettings("set " + CUSTOM + BASE + "custom0/ command 'gnome-calculator'");
    gsettings("set " + CUSTOM + BASE + "custom0/ binding '<Primary><Alt>D'");
    gsettings("set " + CUSTOM + BASE + "quindra/ name 'left over'");

    EXPECT_EQ(p::desktop_shortcut_key(), std::nullopt);
    std::string why;
    EXPECT_EQ(p::desktop_shortcut_plan(&why), "Super+Alt+D") << why;
    ASSERT_EQ(p::desktop_shortcut_add(&why), "Super+Alt+D") << why;

    // What GNOME reads: the user's entry as it was, ours beside it.
    EXPECT_EQ(gsettings("get org.gnome.settings-daemon.plugins.media-keys custom-keybindings"),
              "['" + BASE + "custom0/', '" + BASE + "quindra1/']");
    EXPECT_EQ(gsettings("get " + CUSTOM + BASE + "quindra1/ command"), "'quindra --hotkey toggle'");
    EXPECT_EQ(gsettings("get " + CUSTOM + BASE + "quindra1/ binding"), "'<Super><Alt>d'");
    EXPECT_EQ(gsettings("get " + CUSTOM + BASE + "quindra1/ name"), "'Quindra dictation'");
    EXPECT_EQ(gsettings("get " + CUSTOM + BASE + "custom0/ binding"), "'<Primary><Alt>D'");
    EXPECT_EQ(gsettings("get " + CUSTOM + BASE + "custom0/ command"), "'gnome-calculator'");
    EXPECT_EQ(gsettings("get " + CUSTOM + BASE + "quindra/ name"), "'left over'");

    // Found again by its command; a second add adds nothing.
    EXPECT_EQ(p::desktop_shortcut_key(), "Super+Alt+D");
    EXPECT_EQ(p::desktop_shortcut_add(&why), "Super+Alt+D") << why;
    EXPECT_EQ(gsettings("get org.gnome.settings-daemon.plugins.media-keys custom-keybindings"),
              "['" + BASE + "custom0/', '" + BASE + "quindra1/']");
}

TEST(GnomeShortcut, KeyLabels) {
    const std::pair<const char*, const char*> cases[] = {
        {"<Control><Alt>d", "Ctrl+Alt+D"},
        {"<Primary><Shift>F9", "Ctrl+Shift+F9"},
        {"<Super>space", "Super+space"},
        {"F8", "F8"},
    };
    for (const auto& [accel, label] : cases) EXPECT_EQ(p::gnome::accelerator_label(accel), label) << accel;
}

TEST(GnomeSession, TheReportNamesThePortalAndTheShortcutsKey) {
    const p::SessionReport r = p::desktop_session_report();
    EXPECT_THAT(r.log_line, HasSubstr("; GNOME: keys through the RemoteDesktop portal, the clipboard through XWayland"));
    EXPECT_THAT(r.warning, HasSubstr("GNOME asks now whether Quindra may control the keyboard"));
    // The shortcut of the test above is there: the warning says how to use it.
    EXPECT_THAT(r.warning, HasSubstr("Press Super+Alt+D to start a dictation, again to stop."));
    EXPECT_THAT(p::tray_icons_advice(), HasSubstr("AppIndicator"));
}

TEST(GnomeTyping, NoKeyBeforeTheUsersYesThenThePortalPastesWithShiftInsert) {
    GtkField field(scratch_dir("gnome-type"), "");
    // A Wayland window in front: nothing tells which, and XTest cannot reach it.
    EXPECT_EQ(p::foreground_edit_keys().style, p::EditKeys::Style::Unseen);
    EXPECT_FALSE(p::keys_reach_focused_window());

    std::mutex m;
    std::vector<p::KeyPermission> seen;
    std::atomic<bool> granted{false};
    EXPECT_EQ(p::ask_key_permission([&](p::KeyPermission k, const std::string&) {
                  std::lock_guard lock(m);
                  seen.push_back(k);
                  if (k == p::KeyPermission::Granted) granted = true;
              }),
              p::KeyPermission::Asking);
    // The portal's question takes the focus; no key goes out meanwhile.
    ASSERT_TRUE(field.wait_for_focus("out")) << "no portal dialog took the focus";
    EXPECT_FALSE(p::keys_reach_focused_window());
    RunResult answer = run(std::string("/usr/bin/python3 ") + QUINDRA_ANSWER_PORTAL + " share 2>&1");
    ASSERT_EQ(answer.status, 0) << answer.out;
    ASSERT_TRUE(wait_until([&] { return granted.load(); }, 20s)) << p::gnome::typing_problem();
    ASSERT_TRUE(field.wait_for_focus("in"));
    EXPECT_TRUE(p::keys_reach_focused_window());

    // The user's clipboard (X11, served through XWayland) comes back after.
    p::clipboard_set_text("the user's own");
    quindra::paste_text("typed by the portal", false);
    EXPECT_TRUE(wait_until([&] { return field.text() == "typed by the portal"; }, 20s)) << field.text();
    EXPECT_TRUE(wait_until([&] { return p::clipboard_get_text() == "the user's own"; }, 5s)) << p::clipboard_get_text();

    // A second paste (no lost first key any more), with a line break.
    quindra::paste_text("second\nline", true);
    EXPECT_TRUE(wait_until([&] { return field.text() == "typed by the portal second line"; }, 20s)) << field.text();

    // foot, a Wayland terminal, pastes PRIMARY with Shift+Insert (Ctrl+V
    // would type ^V there); the user's PRIMARY comes back after.
    const auto dir = scratch_dir("gnome-foot");
    const std::string out = (dir / "foot").string();
    Child foot({"foot", "--log-level=error", "python3", QUINDRA_TERMINAL_PROGRAM, out});
    ASSERT_TRUE(wait_until([&] { return std::filesystem::exists(out + ".ready"); }, 20s)) << "foot did not start";
    ASSERT_TRUE(field.wait_for_focus("out")) << "foot did not take the focus";
    p::primary_set_text("the user's selection");
    quindra::paste_text("into foot", false);
    EXPECT_TRUE(wait_until([&] { return read_file(out + ".typed").find("into foot") != std::string::npos; }, 20s))
        << read_file(out + ".typed");
    EXPECT_EQ(read_file(out + ".typed").find('\x16'), std::string::npos);
    EXPECT_TRUE(wait_until([] { return p::primary_get_text() == "the user's selection"; }, 5s)) << p::primary_get_text();
    std::lock_guard lock(m);
    EXPECT_EQ(seen, std::vector<p::KeyPermission>{p::KeyPermission::Granted});
}

TEST(GnomeClipboard, AWaylandProgramsSelectionAndCopyAreReadThroughXWayland) {
    GtkField field(scratch_dir("gnome-copy"), "copied in a Wayland window");
    // Its text selected anew, as by a drag: PRIMARY, where a voice command
    // reads the selection of a window that cannot be told.
    ::kill(field.child.pid(), SIGUSR2);
    EXPECT_TRUE(wait_until([] { return p::primary_get_text() == "copied in a Wayland window"; }, 10s))
        << p::primary_get_text();
    ::kill(field.child.pid(), SIGUSR1);
    ASSERT_TRUE(wait_until([&] { return read_file(field.out.string() + ".copied") == "copied in a Wayland window"; }, 10s));
    EXPECT_TRUE(wait_until([] { return p::clipboard_get_text() == "copied in a Wayland window"; }, 10s))
        << p::clipboard_get_text();
}

}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    return RUN_ALL_TESTS();
}
