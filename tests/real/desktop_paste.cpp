// Paste, selection capture, undo and the clipboard on the real X server,
// against the test target window and xclip as an outside client.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "desktop_target.h"
#include "quindra_win/platform/clipboard.h"
#include "quindra_win/platform/keyboard.h"
#include "quindra_win/utils/hotkey.h"
#include "quindra_win/ui/paster.h"

// Last: Xlib's macros clash with the headers above.
#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>

namespace quindra {
namespace {

using testing::sh;
using testing::TargetWindow;
using Clock = std::chrono::steady_clock;

// Output of a shell command.
std::string run(const std::string& cmd) {
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return out;
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
    return out;
}

// Runs an outside program that takes the clipboard and returns once it owns
// it. xclip's parent process exits before the child's request for the
// selection has reached the server (Xlib sends it at the child's next
// flush), so its exit alone does not mean it owns the clipboard yet. The
// change of owner is awaited as the server's XFixes notice rather than by
// comparing window ids: a new xclip that connects just after the previous
// one left may be given the same client slot, and so the same window id.
int take_clipboard_outside(const std::string& cmd) {
    Display* d = XOpenDisplay(nullptr);
    if (!d) return -1;
    int event_base = 0, error_base = 0;
    if (!XFixesQueryExtension(d, &event_base, &error_base)) {
        XCloseDisplay(d);
        return -1;
    }
    const Atom clipboard = XInternAtom(d, "CLIPBOARD", False);
    XFixesSelectSelectionInput(d, DefaultRootWindow(d), clipboard, XFixesSetSelectionOwnerNotifyMask);
    XSync(d, False);
    int rc = sh(cmd);
    bool taken = false;
    for (int i = 0; rc == 0 && i < 300 && !taken; ++i) {
        while (XPending(d) > 0) {
            XEvent ev;
            XNextEvent(d, &ev);
            if (ev.type != event_base + XFixesSelectionNotify) continue;
            const auto& notice = reinterpret_cast<const XFixesSelectionNotifyEvent&>(ev);
            if (notice.subtype == XFixesSetSelectionOwnerNotify && notice.owner != None) taken = true;
        }
        if (!taken) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (rc == 0 && !taken) rc = -1;
    XCloseDisplay(d);
    return rc;
}

std::string xclip_out() { return run("timeout 5 xclip -o -selection clipboard 2>/dev/null"); }

class DesktopPaste : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "run under tests/harness/desktop";
        _clear_ignored_key_ups();
        target = std::make_unique<TargetWindow>();
        ASSERT_NE(target->wait_ready(), 0u) << "the target window did not get the focus";
        set_clipboard_content("old text");
    }
    std::unique_ptr<TargetWindow> target;
};

TEST_F(DesktopPaste, PasteLandsWithLeadingSpaceAndTheOldTextComesBack) {
    paste_text("hello");
    EXPECT_TRUE(target->wait_text(" hello", 3)) << target->text();
    EXPECT_EQ(get_clipboard_content(), "old text");
    EXPECT_EQ(xclip_out(), "old text");
}

// The target's read of the pasted text ends the restore wait: the old text
// is back long before the 0.3 s.
TEST_F(DesktopPaste, TheTargetsReadEndsTheRestoreWait) {
    for (int i = 0; i < 3; ++i) {
        target->send("set ");
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        set_clipboard_content("old text");
        auto t0 = Clock::now();
        paste_text("hello");
        double took = std::chrono::duration<double>(Clock::now() - t0).count();
        EXPECT_TRUE(target->wait_text(" hello", 3)) << target->text();
        EXPECT_LT(took, 0.2) << "the wait ends at the target's read";
        EXPECT_EQ(xclip_out(), "old text");
    }
}

// A plain window of the test's own that takes the focus and pastes nothing.
struct DeafWindow {
    Display* d = XOpenDisplay(nullptr);
    Window w = 0;
    DeafWindow() {
        w = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 200, 100, 0, 0, 0);
        XStoreName(d, w, "Quindra deaf window");
        XSelectInput(d, w, StructureNotifyMask | FocusChangeMask);
        XMapRaised(d, w);
        XSync(d, False);
        for (int i = 0; i < 200; ++i) {
            XSetInputFocus(d, w, RevertToParent, CurrentTime);
            XSync(d, False);
            Window focus = 0;
            int revert = 0;
            XGetInputFocus(d, &focus, &revert);
            if (focus == w) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    ~DeafWindow() {
        XDestroyWindow(d, w);
        XCloseDisplay(d);
    }
};

// Another program's read (xclip here, a clipboard manager in real life) is
// served the pasted text and does not end the wait: only the window in
// front's does. This window never reads, so the whole 0.3 s is waited.
TEST_F(DesktopPaste, AnOutsideReaderGetsTheTextAndDoesNotEndTheWait) {
    DeafWindow deaf;
    auto t0 = Clock::now();
    auto paste = std::async(std::launch::async, [] { paste_text("hello"); });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // inside the 0.3 s wait
    const std::string during = xclip_out();
    paste.get();
    double took = std::chrono::duration<double>(Clock::now() - t0).count();
    EXPECT_EQ(during, " hello");
    EXPECT_GE(took, 0.3);
    EXPECT_EQ(xclip_out(), "old text");
}

TEST_F(DesktopPaste, UndoTakesThePasteBack) {
    target->send("set abc");
    ASSERT_TRUE(target->wait_text("abc", 3));
    paste_text("def");
    ASSERT_TRUE(target->wait_text("abc def", 3)) << target->text();
    undo();
    EXPECT_TRUE(target->wait_text("abc", 3)) << target->text();
}

TEST_F(DesktopPaste, SelectionCaptureReturnsTheSelectionAndRestores) {
    target->send("set some words");
    target->send("select");
    ASSERT_FALSE(target->wait_line([](const std::string& s) { return s == "SELECTED some words"; }, 3, true).empty());
    auto t0 = Clock::now();
    EXPECT_EQ(get_selected_text(), "some words");
    EXPECT_LT(std::chrono::duration<double>(Clock::now() - t0).count(), 0.5);
    EXPECT_EQ(get_clipboard_content(), "old text");
    EXPECT_EQ(xclip_out(), "old text");
}

TEST_F(DesktopPaste, NothingSelectedGivesEmptyAfterTheDeadline) {
    target->send("set unselected");
    target->send("deselect");
    ASSERT_FALSE(target->wait_line([](const std::string& s) { return s == "SELECTED "; }, 3, true).empty());
    auto t0 = Clock::now();
    EXPECT_EQ(get_selected_text(), "");
    double took = std::chrono::duration<double>(Clock::now() - t0).count();
    EXPECT_GE(took, 0.55);
    EXPECT_LT(took, 1.0);
    EXPECT_EQ(xclip_out(), "old text");
}

TEST_F(DesktopPaste, HeldShiftIsReleasedBeforeCtrlVAndItsReleaseIgnored) {
    std::mutex m;
    std::vector<std::string> calls;
    auto note = [&](const char* w) {
        return [&, w] {
            std::lock_guard lock(m);
            calls.push_back(w);
        };
    };
    HotkeyListener l("ctrl_r", note("press"), note("release"), note("command press"),
                     note("command release"));
    l.start();
    // Every key-up the hook reports, with whether the ignore table held it.
    std::vector<std::pair<std::string, bool>> ups;
    auto h = platform::install_keyboard_hook([&](const platform::KeyEvent& e) {
        if (e.down) return;
        std::lock_guard lock(m);
        ups.emplace_back(e.name.value_or(""), _key_up_ignored(e.name.value_or(""), _hotkey_now()));
    });
    sh("xte 'keydown Shift_L' 'keydown Control_R'");
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    paste_text("hello");
    EXPECT_TRUE(target->wait_text(" hello", 3)) << target->text();  // not " HELLO"
    EXPECT_FALSE(platform::is_key_pressed("shift"));
    EXPECT_TRUE(platform::is_key_pressed("right ctrl"));  // the hotkey stays down
    {
        std::lock_guard lock(m);
        EXPECT_EQ(calls, std::vector<std::string>{"command press"});
        ASSERT_FALSE(ups.empty());
        EXPECT_EQ(ups.front(), (std::pair<std::string, bool>{"shift", true}));
    }
    sh("xte 'keyup Control_R'");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    platform::remove_keyboard_hook(h);
    l.stop();
    std::lock_guard lock(m);
    EXPECT_EQ(calls, (std::vector<std::string>{"command press", "command release"}));
}

TEST_F(DesktopPaste, ClipboardAgainstAnOutsideOwner) {
    ASSERT_EQ(take_clipboard_outside("printf 'from xclip \\303\\251' | timeout 5 xclip -selection clipboard -i -l 1"), 0);
    EXPECT_EQ(get_clipboard_content(), "from xclip \xc3\xa9");
    // Latin-1 only owners (STRING) are read too.
    ASSERT_EQ(take_clipboard_outside("printf 'latin \\351' | timeout 5 xclip -selection clipboard -t STRING -i -l 1"), 0);
    EXPECT_EQ(get_clipboard_content(), "latin \xc3\xa9");
    set_clipboard_content("");
    EXPECT_EQ(get_clipboard_content(), "");
    EXPECT_EQ(xclip_out(), "");
}

TEST_F(DesktopPaste, LargeTextsGoThroughIncrBothWays) {
    std::string big;
    for (int i = 0; big.size() < 700000; ++i) big += "line " + std::to_string(i) + " \xc3\xa9t\xc3\xa9\n";
    set_clipboard_content(big);
    EXPECT_EQ(xclip_out(), big);
    std::string path = std::string(std::getenv("QUINDRA_DESKTOP_DIR") ? std::getenv("QUINDRA_DESKTOP_DIR") : "/tmp") +
                       "/big-clip.txt";
    std::string big2 = big + "tail";
    std::ofstream(path, std::ios::binary) << big2;
    ASSERT_EQ(take_clipboard_outside("timeout 10 xclip -selection clipboard -i -l 1 < '" + path + "'"), 0);
    EXPECT_EQ(get_clipboard_content(), big2);
    std::remove(path.c_str());
}

std::string scratch_file(const std::string& name, const std::string& bytes) {
    const char* dir = std::getenv("QUINDRA_DESKTOP_DIR");
    std::string path = std::string(dir ? dir : "/tmp") + "/" + name;
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
}

std::string random_bytes(size_t n) {
    std::string out(n, '\0');
    unsigned x = 12345;
    for (auto& c : out) c = static_cast<char>((x = x * 1103515245 + 12345) >> 16);
    return out;
}

const platform::ClipboardFormat* find_format(const platform::ClipboardContent& c, const std::string& name) {
    for (const auto& f : c.formats)
        if (f.name == name) return &f;
    return nullptr;
}

// An image (larger than one property, so through INCR both ways) is saved
// and served again byte for byte, under its own target.
TEST_F(DesktopPaste, EveryFormatIsSavedAndServedAgain) {
    const std::string image = random_bytes(700000);
    const std::string path = scratch_file("image.png", image);
    ASSERT_EQ(take_clipboard_outside("timeout 20 xclip -selection clipboard -t image/png -i '" + path + "'"), 0);
    platform::ClipboardContent saved = platform::clipboard_save();
    EXPECT_FALSE(saved.text_only);
    const auto* png = find_format(saved, "image/png");
    ASSERT_NE(png, nullptr);
    EXPECT_EQ(png->data, image);
    set_clipboard_content("dictated");
    EXPECT_TRUE(platform::clipboard_restore(saved));
    EXPECT_EQ(run("timeout 5 xclip -o -selection clipboard -t image/png"), image);
    EXPECT_NE(run("timeout 5 xclip -o -selection clipboard -t TARGETS").find("image/png"), std::string::npos);
    std::remove(path.c_str());
}

// Over the cap only the text is kept: the whole of it when it is the text
// that is large, nothing when the owner offers no text.
TEST_F(DesktopPaste, OverTheCapTheTextAloneIsKept) {
    std::string text;
    while (text.size() < 300000) text += "a line of copied text\n";
    std::string path = scratch_file("big.txt", text);
    ASSERT_EQ(take_clipboard_outside("timeout 20 xclip -selection clipboard -i '" + path + "'"), 0);
    platform::ClipboardContent saved = platform::clipboard_save(100000);
    EXPECT_TRUE(saved.text_only);
    EXPECT_GT(saved.total_bytes, 100000u);
    ASSERT_EQ(saved.formats.size(), 1u);
    EXPECT_EQ(saved.formats[0].name, "UTF8_STRING");
    EXPECT_EQ(saved.formats[0].data, text);

    path = scratch_file("image.png", random_bytes(300000));
    ASSERT_EQ(take_clipboard_outside("timeout 20 xclip -selection clipboard -t image/png -i '" + path + "'"), 0);
    saved = platform::clipboard_save(100000);
    EXPECT_TRUE(saved.text_only) << saved.total_bytes << " " << saved.formats.size();
    EXPECT_TRUE(saved.empty());
    std::remove(path.c_str());
}

// What the user copies while a paste waits stays: the restore is only over
// our own write.
TEST_F(DesktopPaste, RestoreLeavesWhatAnotherProgramCopiedMeanwhile) {
    platform::ClipboardContent saved = platform::clipboard_save();
    set_clipboard_content("dictated");
    ASSERT_EQ(take_clipboard_outside("printf 'copied meanwhile' | timeout 5 xclip -selection clipboard -i"), 0);
    EXPECT_FALSE(platform::clipboard_restore(saved));
    EXPECT_EQ(xclip_out(), "copied meanwhile");
    set_clipboard_content("dictated");
    EXPECT_TRUE(platform::clipboard_restore(saved));
    EXPECT_EQ(xclip_out(), "old text");
}

}  // namespace
}  // namespace quindra
