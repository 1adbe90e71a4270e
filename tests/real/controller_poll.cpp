// The event poll keeps running after a handler fails: on the real desktop,
// with a keyboard map that has no Z key, the "undo" handler throws (no key
// for Ctrl+Z); the event posted after it must still be carried out, within
// a poll or two.
//
// A program of its own: Xlib reads the keyboard map once per connection,
// so the map must lack Z before this process first looks a key up.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "controller_fixture.h"
#include "desktop_target.h"
#include "quindra_win/ui/clipboard.h"

namespace quindra {
namespace {

using testing::FakeGroq;
using testing::sh;
using testing::spin;
using testing::spin_until;

std::string run(const std::string& cmd) {
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
    return out;
}

TEST(ControllerPoll, NextEventIsHandledAfterAHandlerThrows) {
    ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "run inside tests/harness/desktop";
    // The key map line of Z ("keycode  52 = z Z ..."), put back at the end.
    std::string z_line = run("xmodmap -pke | grep -m1 -E '= z Z( |$)'");
    ASSERT_FALSE(z_line.empty()) << "no Z key in the keyboard map";
    z_line.erase(z_line.find_last_not_of("\n ") + 1);
    const std::string keycode = z_line.substr(0, z_line.find('='));
    ASSERT_EQ(sh("xmodmap -e '" + keycode + "= '"), 0);
    struct Restore {
        std::string line;
        ~Restore() { sh("xmodmap -e '" + line + "'"); }
    } restore{z_line};

    FakeGroq groq;
    QuindraApp* app = testing::make_test_controller(groq, "gsk_poll");
    spin(200);
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        set_clipboard_content("before");
        app->post(std::string("undo"));  // throws inside the poll
        spin(150);
        const std::string want = "after " + std::to_string(round);
        const auto t0 = std::chrono::steady_clock::now();
        app->post(SetClipboardAction{want});
        EXPECT_TRUE(spin_until([&] { return get_clipboard_content() == want; }, std::chrono::milliseconds(500)))
            << "the poll stopped after the failing handler";
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
        std::printf("handled %lld ms after posting\n", static_cast<long long>(ms.count()));
    }
}

}  // namespace
}  // namespace quindra
