#include "quindra_win/ui/recent.h"

#include <gtest/gtest.h>

namespace quindra {
namespace {

RetryJob dictation() { return RetryJob{RetryJob::Kind::Dictation, std::make_shared<const AudioClip>(16000, 0.f), {}, {}}; }

std::vector<std::string> shown(const RecentList& r) {
    std::vector<std::string> out;
    for (const RecentEntry& e : *r.snapshot()) out.push_back((e.failed() ? "retry:" : "") + e.text);
    return out;
}

TEST(Recent, EachKindDropsItsOwnOldestFirst) {
    RecentList r;
    for (int i = 1; i <= 7; ++i) r.add_failure("fail " + std::to_string(i), dictation());
    for (int i = 1; i <= 12; ++i) r.add_result("text " + std::to_string(i));
    auto list = shown(r);
    ASSERT_EQ(list.size(), 15u);
    EXPECT_EQ(list.front(), "text 12");
    EXPECT_EQ(list[9], "text 3");
    EXPECT_EQ(list[10], "retry:fail 7");
    EXPECT_EQ(list.back(), "retry:fail 3");
}

TEST(Recent, RetryKeepsItsPlace) {
    RecentList r;
    std::uint64_t a = r.add_failure("down", dictation());
    r.add_result("later");
    // Failing again: the same entry, the new reason.
    EXPECT_EQ(r.add_failure("still down", dictation(), a), a);
    EXPECT_EQ(shown(r), (std::vector<std::string>{"later", "retry:still down"}));
    r.add_result("recovered", a);
    EXPECT_EQ(shown(r), (std::vector<std::string>{"later", "recovered"}));
    EXPECT_FALSE(r.find(a));
    // A retry whose entry was pushed out meanwhile comes in front.
    r.add_result("from a lost entry", a);
    EXPECT_EQ(shown(r).front(), "from a lost entry");
    std::uint64_t b = r.add_failure("x", dictation());
    r.remove(b);
    EXPECT_EQ(shown(r).size(), 3u);
}

TEST(Recent, OneRetryAtATime) {
    RecentList r;
    std::uint64_t a = r.add_failure("down", dictation());
    EXPECT_TRUE(r.begin_retry(a));
    EXPECT_FALSE(r.begin_retry(a));
    r.end_retry(a);
    EXPECT_TRUE(r.begin_retry(a));
}

TEST(Recent, Labels) {
    struct Case {
        std::string text, result, retry;
    } cases[] = {
        {"short", "short", "Retry: short"},
        {std::string(40, 'a'), std::string(40, 'a'), "Retry: " + std::string(30, 'a') + "\u2026"},
        {std::string(41, 'a'), std::string(40, 'a') + "\u2026", "Retry: " + std::string(30, 'a') + "\u2026"},
        {"salt & pepper\nline two", "salt && pepper line two", "Retry: salt && pepper line two"},
        {std::string(39, 'a') + "\u00e9\u00e9", std::string(39, 'a') + "\u00e9\u2026", ""},
        {R"({"error": {"message": "Invalid API Key", "type": "x"}})", "", "Retry: Invalid API Key"},
        {R"({"error": "plain"})", "", "Retry: {\"error\": \"plain\"}"},
    };
    for (const Case& c : cases) {
        if (!c.result.empty()) EXPECT_EQ(recent_result_label(c.text), c.result) << c.text;
        if (!c.retry.empty()) EXPECT_EQ(recent_retry_label(c.text), c.retry) << c.text;
    }
}

}  // namespace
}  // namespace quindra
