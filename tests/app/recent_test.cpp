/*
 * Checks how the list of recent results and failed jobs orders, caps and updates its entries, and
 * how their labels are built. The tests fill a RecentList through add_failure and add_result, then
 * read it back newest first as plain strings. The id returned by add_failure ties a later retry,
 * its result or its removal to the same entry. Labels are checked on a hand-built entry, without a
 * list.
 */
#include "quindra_win/ui/recent.h"

#include <QDateTime>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

namespace quindra {
namespace {

// The clip is filler: the checks read a job's kind, never its audio.
RetryJob dictation() { return RetryJob{RetryJob::Kind::Dictation, std::make_shared<const AudioClip>(16000, 0.f), {}, {}}; }

std::vector<std::string> shown(const RecentList& r) {
    std::vector<std::string> out;
    // The prefix lets one string comparison cover both an entry's text and whether it still counts
    // as failed.
    for (const RecentEntry& e : *r.snapshot()) out.push_back((e.failed() ? "retry:" : "") + e.text);
    return out;
}

TEST(Recent, EachKindDropsItsOwnOldestFirst) {
    RecentList r;
    // Failures go in first, so a single shared cap would push them out before any result. With
    // separate caps, 7 failures leave 5 (7 to 3) and 12 results leave 10 (12 to 3), 15 in all.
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
    // Once the retry succeeds, the id finds nothing although the text stays listed, so a second
    // result under that id has no place to take.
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
    // Ending the retry without a result keeps the entry, so it can be claimed again.
    r.end_retry(a);
    EXPECT_TRUE(r.begin_retry(a));
}

TEST(Recent, Labels) {
    struct Case {
        std::string text, result, retry;
    } cases[] = {
        {"short", "short", "short"},
        {std::string(40, 'a'), std::string(40, 'a'), std::string(30, 'a') + "\u2026"},
        {std::string(41, 'a'), std::string(40, 'a') + "\u2026", std::string(30, 'a') + "\u2026"},
        {"salt & pepper\nline two", "salt && pepper line two", "salt && pepper line two"},
        {std::string(39, 'a') + "\u00e9\u00e9", std::string(39, 'a') + "\u00e9\u2026", ""},
        {R"({"error": {"message": "Invalid API Key", "type": "x"}})", "", "Invalid API Key"},
        {R"({"error": "plain"})", "", "plain"},
    };
    // A failed entry names its job and the local time it first ran.
    RecentEntry failed;
    failed.job = std::make_shared<const RetryJob>(dictation());
    // 30 h 7 min after the epoch is 06:07 UTC; the expected text goes through Qt's local time, so
    // the test holds in any time zone.
    failed.when = std::chrono::system_clock::from_time_t(0) + std::chrono::hours(30) + std::chrono::minutes(7);
    const std::string hhmm = QDateTime::fromSecsSinceEpoch(30 * 3600 + 7 * 60).toString("HH:mm").toStdString();
    for (const Case& c : cases) {
        // An empty expectation skips that label. Limits count characters, not bytes: 39 letters
        // plus two accented ones make 41, so one accented letter stays before the ellipsis.
        if (!c.result.empty()) EXPECT_EQ(recent_result_label(c.text), c.result) << c.text;
        failed.text = c.text;
        if (!c.retry.empty())
            EXPECT_EQ(recent_retry_label(failed), "Retry: Dictation " + hhmm + " \u2014 " + c.retry) << c.text;
    }
    // The summary, when there is one, stands for the reason.
    failed.summary = "rate limited";
    // The text still holds the last case's JSON, so this shows the summary winning over it.
    EXPECT_EQ(recent_retry_label(failed), "Retry: Dictation " + hhmm + " \u2014 rate limited");
    struct Kind { RetryJob::Kind kind; const char* name; };
    for (Kind k : {Kind{RetryJob::Kind::Command, "Voice command"}, Kind{RetryJob::Kind::Friendly, "Friendly dictation"},
                   Kind{RetryJob::Kind::Preset, "AI command"}}) {
        RetryJob j;
        j.kind = k.kind;
        failed.job = std::make_shared<const RetryJob>(j);
        EXPECT_EQ(recent_retry_label(failed), std::string("Retry: ") + k.name + " " + hhmm + " \u2014 rate limited");
    }
    // A retry that fails again keeps the entry's first time and takes the new summary.
    RecentList r;
    std::uint64_t a = r.add_failure("503", dictation(), std::nullopt, "service error 503");
    const auto first = r.find(a)->when;
    // Lets the clock move on, so a time stamped anew by the second failure would differ from the
    // first.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    r.add_failure("429", dictation(), a, "rate limited");
    EXPECT_EQ(r.find(a)->when, first);
    EXPECT_EQ(r.find(a)->summary, "rate limited");
}

}  // namespace
}  // namespace quindra
