/*
 * Puts executable names into the shared fake foreground object and compares the label
 * get_cleanup_context() gives for each, then checks that the name sets hold certain Windows
 * executables. The first test shares that object with the code it tests, so it writes the name
 * under the object's mutex and empties it at the end.
 */
#include <gtest/gtest.h>

#include "quindra_win/platform/fake/foreground_fake.h"
#include "quindra_win/ui/context.h"

namespace quindra {
namespace {

TEST(ContextClassify, ForegroundExecutableGivesLabel) {
    // "myvscode.exe" and "xcode.exe" both end in "code.exe", and "code.exe " has a trailing space,
    // yet each must give "general": only the whole name counts.
    struct {
        const char* exe;
        const char* label;
    } cases[] = {
        {"WindowsTerminal.exe", "code"}, {"windowsterminal.exe", "code"}, {"CODE.EXE", "code"},
        {"cmd.exe", "code"},             {"code", "code"},                {"konsole", "code"},
        {"outlook.exe", "email"},        {"thunderbird", "email"},        {"slack.exe", "slack"},
        {"teams.exe", "slack"},          {"signal.exe", "slack"},         {"discord.exe", "slack"},
        {"telegram.exe", "slack"},       {"slack", "slack"},              {"myvscode.exe", "general"},
        {"xcode.exe", "general"},        {"firefox", "general"},          {"", "general"},
        {"code.exe ", "general"},
    };
    for (auto& c : cases) {
        {
            // The inner block releases the lock before get_cleanup_context() runs, so this thread
            // never holds it during the lookup.
            std::lock_guard lock(platform::fake::foreground().mutex);
            platform::fake::foreground().exe = c.exe;
        }
        EXPECT_EQ(get_cleanup_context(), c.label) << c.exe;
    }
    platform::fake::foreground().exe.clear();
}

TEST(ContextClassify, SetsHoldTheWindowsNames) {
    EXPECT_EQ(EMAIL_APPS().count("outlook.exe"), 1u);
    EXPECT_EQ(SLACK_APPS().count("slack.exe"), 1u);
    for (const char* n : {"cmd.exe", "code.exe", "cursor.exe", "devenv.exe", "idea64.exe",
                          "pycharm64.exe", "powershell.exe", "webstorm64.exe", "sublime_text.exe",
                          "WindowsTerminal.exe"})
        EXPECT_EQ(CODE_APPS().count(n), 1u) << n;
    for (const char* n : {"teams.exe", "signal.exe", "discord.exe", "telegram.exe"})
        EXPECT_EQ(MESSAGING_APPS().count(n), 1u) << n;
}

}  // namespace
}  // namespace quindra
