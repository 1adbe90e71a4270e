// The vocabulary: its file (written form, damaged and oversized files, limits),
// the dialog's line forms, the replacements on word boundaries, and the
// prompt and instruction made of the words.
#include "quindra_win/vocabulary.h"

#include <gtest/gtest.h>

#include "store_fixture.h"

namespace quindra {
namespace {

using namespace store_test;
using testing::HasSubstr;

// Covers the vocabulary from its file to the text made of it. The file tests save and load a
// Vocabulary in the fixture's folder and compare exact bytes, limits, kept copies and the reported
// reason for a failed save. The remaining tests use no storage: they pass strings to the line
// parsers, to apply_replacements and to the prompt builders, and compare the strings or pairs that
// come back. Order matters throughout, since it decides which entries stay when there are
// duplicates or too many.
class StoreVocabulary : public StoreDirTest {
protected:
    fs::path file() const { return dir / "vocabulary.json"; }
};

TEST_F(StoreVocabulary, SavesTheWrittenFormAndReadsItBack) {
    EXPECT_TRUE(load_vocabulary().empty());
    EXPECT_FALSE(fs::exists(dir));
    Vocabulary v{{"Cyrille", "n8n", "Caf\xC3\xA9 Olé"}, {{"vanilla", "Vineela"}, {"chat gee pee tee", "ChatGPT"}}};
    // An empty optional means the save worked; on failure it holds the reason.
    EXPECT_EQ(save_vocabulary(v), std::nullopt);
    EXPECT_EQ(read_bytes(file()),
              "{\r\n  \"words\": [\r\n    \"Cyrille\",\r\n    \"n8n\",\r\n    \"Caf\\u00e9 Ol\\u00e9\"\r\n  ],\r\n"
              "  \"replacements\": [\r\n    {\r\n      \"heard\": \"vanilla\",\r\n      \"written\": \"Vineela\"\r\n"
              "    },\r\n    {\r\n      \"heard\": \"chat gee pee tee\",\r\n      \"written\": \"ChatGPT\"\r\n    }\r\n"
              "  ]\r\n}");
    EXPECT_EQ(load_vocabulary(), v);
    // Members this version does not know stay through a save.
    write_bytes(file(), R"({"later": {"x": 1}, "words": ["a b"]})");
    // The word list is replaced, not merged, so "a b" is gone. Members already in the file keep
    // their places, and the missing "replacements" is added at the end as an empty array.
    save_vocabulary({{"c"}, {}});
    EXPECT_EQ(read_bytes(file()),
              "{\r\n  \"later\": {\r\n    \"x\": 1\r\n  },\r\n  \"words\": [\r\n    \"c\"\r\n  ],\r\n"
              "  \"replacements\": []\r\n}");
}

TEST_F(StoreVocabulary, LoadTidiesAndKeepsTheLimits) {
    struct Case { std::string bytes; Vocabulary want; };
    // One character over the limit: such a word is dropped whole, not shortened.
    const std::string long_word(VOCABULARY_MAX_ENTRY_CHARS + 1, 'x');
    // Duplicates are found without regard to case, but the two lists settle them differently. Of
    // the words "n8n" and "N8N" the later spelling stays, while of the phrases "a b" and "A B" the
    // first pair stays. White space runs collapse in words and heard phrases; the written side is
    // only trimmed, so "X  Y" keeps both spaces. A pair lacking usable text on either side is left
    // out.
    const Case cases[] = {
        {R"({"words": ["  two   words ", "", 5, null, "n8n", "N8N"], "replacements": 3})", {{"two words", "N8N"}, {}}},
        {R"({"replacements": [{"heard": " a  b ", "written": " X  Y "}, {"heard": "A B", "written": "no"},)"
         R"( {"heard": "", "written": "e"}, {"heard": "h"}, 7, {"heard": "q", "written": 1}]})",
         {{}, {{"a b", "X  Y"}}}},
        {"{\"words\": [\"" + long_word + "\", \"ok\"]}", {{"ok"}, {}}},
        {"[]", {}},
        {"{\"words\": [\"caf\xE9\"]}", {}},  // not UTF-8
        {"{", {}},
    };
    for (const auto& c : cases) {
        write_bytes(file(), c.bytes);
        EXPECT_EQ(load_vocabulary(), c.want) << c.bytes;
        EXPECT_EQ(read_bytes(file()), c.bytes);  // reading changes nothing
    }
    // More than the limit: the newest words and the first replacements stay.
    Vocabulary many;
    for (std::size_t i = 0; i < VOCABULARY_MAX_WORDS + 3; ++i) many.words.push_back("w" + std::to_string(i));
    for (std::size_t i = 0; i < VOCABULARY_MAX_REPLACEMENTS + 3; ++i)
        many.replacements.push_back({"h" + std::to_string(i), "w"});
    save_vocabulary(many);
    // The limits are checked over a save and a load together, so the test does not fix which of
    // the two does the cutting.
    Vocabulary got = load_vocabulary();
    ASSERT_EQ(got.words.size(), VOCABULARY_MAX_WORDS);
    // Three words too many push out w0, w1 and w2, so w3 leads. For replacements the last three
    // are dropped instead.
    EXPECT_EQ(got.words.front(), "w3");
    EXPECT_EQ(got.words.back(), "w" + std::to_string(VOCABULARY_MAX_WORDS + 2));
    ASSERT_EQ(got.replacements.size(), VOCABULARY_MAX_REPLACEMENTS);
    EXPECT_EQ(got.replacements.back().heard, "h" + std::to_string(VOCABULARY_MAX_REPLACEMENTS - 1));
}

TEST_F(StoreVocabulary, DamagedOrHugeFileIsKeptAsideAtTheNextSave) {
    struct Case { std::string name; std::string bytes; std::string reason; };
    // The first row expects just "(", which leaves the parser's own wording open. The huge row is
    // well-formed JSON whose single word alone has as many bytes as the file limit, so its size is
    // what makes it unreadable.
    const Case cases[] = {
        {"not JSON", "{\"words\": [", "("},
        {"wrong top level", "[\"Cyrille\"]", "(top level is array, not object)"},
        {"huge", "{\"words\": [\"" + std::string(VOCABULARY_MAX_FILE_BYTES, 'a') + "\"]}", "(larger than 1024 KB)"},
    };
    for (const auto& c : cases) {
        // Names the row in a failure message.
        SCOPED_TRACE(c.name);
        // Also removes the .corrupt copy of the previous row, which could otherwise hide a copy
        // that was not made.
        fs::remove_all(dir);
        write_bytes(file(), c.bytes);
        EXPECT_TRUE(load_vocabulary().empty());
        testing::internal::CaptureStdout();
        // Setting an unreadable file aside is not a failure: the save still reports success.
        EXPECT_EQ(save_vocabulary({{"Kubernetes"}, {}}), std::nullopt);
        const std::string log = testing::internal::GetCapturedStdout();
        EXPECT_THAT(log, HasSubstr("[Vocabulary] Kept unreadable vocabulary.json as vocabulary.json.corrupt " + c.reason));
        EXPECT_EQ(read_bytes(dir / "vocabulary.json.corrupt"), c.bytes);
        EXPECT_EQ(load_vocabulary().words, std::vector<std::string>{"Kubernetes"});
        EXPECT_TRUE(other_files(dir, {"vocabulary.json", "vocabulary.json.corrupt"}).empty());
    }
}

TEST_F(StoreVocabulary, FailedSaveIsLoggedAndTold) {
    write_bytes(root / "file", "x");
    use_storage(root / "file" / "Quindra");
    testing::internal::CaptureStdout();
    std::optional<std::string> why = save_vocabulary({{"a"}, {}});
    const std::string log = testing::internal::GetCapturedStdout();
    // Fatal when empty, because *why is read below.
    ASSERT_TRUE(why.has_value());
    // The caller gets the same reason that is logged.
    EXPECT_THAT(log, HasSubstr("[Vocabulary] Failed to save: " + *why));
}

TEST(VocabularyLines, WordsAndPairsInTheDialogsForm) {
    // CRLF, LF and a lone CR each end a line. Blank lines are skipped and outer spaces trimmed,
    // while the space inside "Kubernetes operator" stays.
    EXPECT_EQ(parse_word_lines("Cyrille\r\n\n  n8n  \rKubernetes operator\n"),
              (std::vector<std::string>{"Cyrille", "n8n", "Kubernetes operator"}));
    EXPECT_EQ(word_lines({"a", "b c"}), "a\nb c\n");

    // The arrow sign, -> and => are all accepted as separators, and the first one in a line splits
    // it: "x => y -> z" gives "x" and "y -> z".
    ParsedReplacements p = parse_replacement_lines(
        "vanilla \u2192 Vineela\n\n chat  gee pee tee -> ChatGPT \nx => y -> z\n");
    EXPECT_EQ(p.error, std::nullopt);
    EXPECT_EQ(p.pairs, (std::vector<Replacement>{{"vanilla", "Vineela"}, {"chat gee pee tee", "ChatGPT"}, {"x", "y -> z"}}));
    // Lines made from pairs must parse back to the same pairs, even when the written side contains
    // a separator itself.
    EXPECT_EQ(parse_replacement_lines(replacement_lines(p.pairs)).pairs, p.pairs);
    struct Bad { const char* text; const char* line; };
    for (const Bad& bad : {Bad{"ok -> fine\nno separator", "Line 2 "}, Bad{"ok -> fine\n\n -> written", "Line 3 "},
                           Bad{"heard \u2192   ", "Line 1 "}}) {
        ParsedReplacements r = parse_replacement_lines(bad.text);
        ASSERT_TRUE(r.error.has_value()) << bad.text;
        EXPECT_THAT(*r.error, HasSubstr(bad.line)) << bad.text;
        // One good line at most comes before the bad one. Whether its pair is still returned along
        // with the error is left open.
        EXPECT_TRUE(r.pairs.size() <= 1u);
    }
}

TEST(VocabularyReplacements, WholeWordsOnlyLongestFirst) {
    // The literals are split after \xA9 because a hex escape takes in every hex digit that
    // follows, and the b, e and c of "bec" are hex digits.
    const std::vector<Replacement> pairs = {
        {"vanilla", "Vineela"},
        {"chat gee pee tee", "ChatGPT"},
        {"chat", "Chat"},
        {"c plus plus", "C++"},
        {"n eight n", "n8n"},
        {"qu\xC3\xA9" "bec", "Qu\xC3\xA9" "bec"},
        {"a.b", "AB"},
    };
    struct Case { const char* in; const char* want; };
    // Letters, also non-ASCII ones, and the underscore join a word, so a phrase touching one of
    // them is left alone. Matching goes from left to right without overlap: in "n eight n eight"
    // the first three words become n8n, which uses up the second "n". When the long phrase is
    // incomplete, the shorter "chat" still applies.
    const Case cases[] = {
        {"I met vanilla today", "I met Vineela today"},
        {"VANILLA, Vanilla and vanilla.", "Vineela, Vineela and Vineela."},
        {"vanillas and avanilla stay", "vanillas and avanilla stay"},
        {"vanilla_x and x_vanilla stay", "vanilla_x and x_vanilla stay"},
        {"ask chat gee pee tee now", "ask ChatGPT now"},   // the longest phrase wins over "chat"
        {"ask chat  gee\npee tee", "ask ChatGPT"},          // any white space inside a phrase
        {"chat gee pee", "Chat gee pee"},                   // a partial phrase is not the phrase
        {"chatting", "chatting"},
        {"write c plus plus code", "write C++ code"},
        {"n eight n eight", "n8n eight"},
        {"in QU\xC3\x89" "BEC city", "in Qu\xC3\xA9" "bec city"},  // case ignored beyond ASCII
        {"\xC3\xA9vanilla", "\xC3\xA9vanilla"},                   // a letter beyond ASCII is part of the word
        {"a.b and axb", "AB and axb"},                            // signs match as themselves
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(apply_replacements(c.in, pairs), c.want) << c.in;
    // Replaced text is not looked at again.
    EXPECT_EQ(apply_replacements("one", {{"one", "two"}, {"two", "three"}}), "two");
    EXPECT_EQ(apply_replacements("left as is", {}), "left as is");
}

TEST(VocabularyPrompt, GlossaryWithinTheBudgetKeepsTheNewest) {
    // No words give an empty prompt rather than a bare "Glossary:" heading.
    EXPECT_EQ(transcription_prompt({}), "");
    EXPECT_EQ(transcription_prompt({"Cyrille", "n8n", "Kubernetes"}), "Glossary: Cyrille, n8n, Kubernetes.");
    std::vector<std::string> words;
    // By the estimate checked below, a three-digit name costs 5 tokens, two for its letters and
    // three for its digits, plus one for the comma. The full list comes to well over 1000, so the
    // oldest names have to go.
    for (int i = 0; i < 300; ++i) words.push_back("Name" + std::to_string(i));
    const std::string p = transcription_prompt(words);
    EXPECT_LE(estimate_prompt_tokens(p), TRANSCRIPTION_PROMPT_TOKENS);
    EXPECT_THAT(p, testing::EndsWith(", Name298, Name299."));
    EXPECT_THAT(p, testing::Not(HasSubstr("Name0,")));
    // Kept in their stored order: the first kept word leads.
    EXPECT_EQ(p.rfind("Glossary: Name", 0), 0u);
    // The estimate never undercounts: a letter run costs at least a token per
    // three letters, each digit, sign and non-ASCII byte one.
    EXPECT_EQ(estimate_prompt_tokens("Kubernetes"), 4u);
    // The letter runs n, n and x, the digit and the comma cost one each; the space is free.
    EXPECT_EQ(estimate_prompt_tokens("n8n, x"), 5u);
    // Each é is two bytes, so the sum is 2 + 1 + 2.
    EXPECT_EQ(estimate_prompt_tokens("\xC3\xA9t\xC3\xA9"), 5u);
    // A single word beyond the budget is left out rather than sent cut.
    EXPECT_EQ(transcription_prompt({std::string(700, 'a')}), "");

    // Without words there is no line at all, not an instruction with an empty list.
    EXPECT_EQ(cleanup_vocabulary_line({}), "");
    EXPECT_EQ(cleanup_vocabulary_line({"Cyrille", "n8n"}),
              "- Keep these names and terms spelled exactly as written here: Cyrille, n8n");
}

}  // namespace
}  // namespace quindra
