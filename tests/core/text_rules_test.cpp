/*
 * Checks the text rules through plain function calls, mostly with tables of inputs and expected
 * results: cutting text for previews and toasts, spotting transcripts that count as
 * hallucinations, finding a snippet by its trigger and picking a preset from a spoken command.
 * Snippet lookup takes two steps: trigger_rules prepares the stored list, then
 * find_snippet_content searches a text with the result. The tests share no state, so their order
 * does not matter.
 */
#include "quindra_win/utils/text_rules.h"
#include "quindra_win/snippets.h"

#include <gtest/gtest.h>

namespace quindra {
namespace {

TEST(TextRules, PreviewAndCutsCountCodePoints) {
    std::string fifty(50, 'a');
    EXPECT_EQ(preview(fifty), fifty);
    // Without a second argument the limit is 50. The dots come on top of it, so this result is 53
    // characters long.
    EXPECT_EQ(preview(fifty + "b"), fifty + "...");
    // 50 two-byte letters are 50 characters, not 100.
    std::string e50;
    for (int i = 0; i < 50; ++i) e50 += "é";
    EXPECT_EQ(preview(e50), e50);
    // The emoji is one code point of four bytes, so it is the 51st character and the only one
    // dropped.
    EXPECT_EQ(preview(e50 + "😀"), e50 + "...");
    // Unlike preview, this cut adds no dots.
    EXPECT_EQ(first_code_points("😀😀😀", 2), "😀😀");
    EXPECT_EQ(preview(std::string(31, 'x'), 30), std::string(30, 'x') + "...");
    EXPECT_EQ(code_point_count("Привет"), 6u);
}

// Toasts cut long texts at a word, with an ellipsis.
TEST(TextRules, ToastPreviewCutsAtAWord) {
    const std::string E = "\u2026";
    struct Case {
        std::string text;
        // The limit in code points, not counting the ellipsis: at 15, "the quick brown" keeps all
        // its 15 characters and the result has 16.
        size_t n;
        std::string want;
    } cases[] = {
        {std::string(50, 'a'), 50, std::string(50, 'a')},                          // fits: whole
        {"Hello there", 50, "Hello there"},
        {"the quick brown fox jumps", 12, "the quick" + E},                         // "brown" not split
        {"the quick brown fox jumps", 15, "the quick brown" + E},                   // the cut falls on a space
        {"the quick brown fox jumps", 16, "the quick brown" + E},
        {"the quick   brown", 11, "the quick" + E},                               // spaces at the cut dropped
        {"a " + std::string(60, 'x'), 50, "a " + std::string(48, 'x') + E},         // one long word: mid-word
        {"grüße aus köln und bonn", 14, "grüße aus köln" + E},                       // code points, not bytes
        {"line one\nline two and more", 12, "line one" + E},
        {"😀 😀😀😀 😀", 5, "😀 😀😀😀" + E},                                       // the cut falls on a space
        {"😀 😀😀😀 😀", 4, "😀 😀😀" + E},                                         // a word boundary would keep 1 of 4: mid-word
    };
    for (const auto& k : cases) EXPECT_EQ(toast_preview(k.text, k.n), k.want) << k.text << " / " << k.n;
    // With no space among the first 100 letters the cut falls mid-word; the bound is 100 plus the
    // one-character ellipsis.
    EXPECT_LE(code_point_count(toast_preview(std::string(200, 'w') + " tail", 100)), 101u);
}

TEST(TextRules, HallucinationFilter) {
    struct Case { const char* text; bool target_set; bool filtered; };
    // Case and outer spaces are ignored and closing periods are dropped, but "Thank you!" stays.
    // One Greek letter is enough to filter a text, while accented Latin letters and emoji pass.
    // With target_set the same "Привет" is kept.
    const Case cases[] = {
        {"", false, true},
        {"Hi", false, true},
        {"ok.", false, false},
        {"Thank you.", false, true},
        {"You...", false, true},
        {"  THANKS FOR WATCHING  ", false, true},
        {"Thank you!", false, false},
        {"thank you. .", false, false},
        {"Привет", false, true},
        {"こんにちは", false, true},
        {"Привет", true, false},
        {"Café", false, false},
        {"ação", false, false},
        {"Ñandú", false, false},
        {"α beta", false, true},
        {"123", false, false},
        {"hello 😀 world", false, false},
        {"Subscribe to my channel", false, true},
        {"see you next time..", false, true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(is_hallucination(c.text, c.target_set), c.filtered) << "'" << c.text << "'";
}

TEST(TextRules, SnippetTriggers) {
    // The order matters: "MY EMAIL  and cat" holds two triggers and the earlier entry wins. The
    // empty trigger must match nothing, though every text contains an empty string.
    std::vector<Snippet> list = {
        {"1", "my email", "me@example.com"},
        {"2", "cat", "feline"},
        {"3", "", "never"},
        {"4", "ÉTÉ", "summer"},
    };
    struct Case { const char* text; std::optional<std::string> want; };
    // Triggers match inside words, as "cat" does in "concatenate", and without regard to case,
    // even for É. Punctuation within the phrase prevents a match.
    const Case cases[] = {
        {"Send it to my email, please.", "me@example.com"},
        {"concatenate", "feline"},
        {"my, email", std::nullopt},
        {"  MY EMAIL  and cat", "me@example.com"},
        {"L'été est là", "summer"},
        {"nothing here", std::nullopt},
    };
    const auto rules = trigger_rules(list);
    for (const auto& c : cases) EXPECT_EQ(find_snippet_content(c.text, rules), c.want) << c.text;
    // The first stored match decides, even when its content is empty.
    std::vector<Snippet> empty_first = {{"1", "hello", ""}, {"2", "hello world", "later"}};
    // An empty string means a snippet was found, which differs from std::nullopt.
    EXPECT_EQ(find_snippet_content("hello world", trigger_rules(empty_first)), std::optional<std::string>(""));
}

TEST(TextRules, PresetKeywords) {
    struct Case { const char* text; std::optional<std::string> want; };
    // Position in the sentence does not decide between two keywords: "Copy and paste" gives
    // "paste". Only whole words count, so "informal" does not trigger "formal".
    const Case cases[] = {
        {"Undo that.", "undo"},
        {"Copy and paste", "paste"},
        {"Copy this", "copy"},
        {"Make it formal and summarize it", "summarize"},
        {"Summary please", "summarize"},
        {"Make it informal.", std::nullopt},
        {"Make this friendly", "casual"},
        {"response", std::nullopt},
        {"replying", std::nullopt},
        {"Reply to him", "respond"},
        {"Fix the grammar", "grammar"},
        {"Make it PROFESSIONAL", "professional"},
        {"éundo", std::nullopt},  // a letter before "undo" is no word boundary
        {"_copy", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(detect_preset(c.text), c.want) << c.text;
}

TEST(TextRules, CapitalizeFirst) {
    EXPECT_EQ(capitalize_first("grammar"), "Grammar");
    EXPECT_EQ(capitalize_first("summarize"), "Summarize");
    EXPECT_EQ(capitalize_first(""), "");
}

}  // namespace
}  // namespace quindra
