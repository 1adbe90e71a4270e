// The user's vocabulary: vocabulary.json in the storage folder.
//
//   words         names and terms as they should be written ("Cyrille", "n8n"),
//                 oldest first; sent to the speech model as a glossary prompt
//                 and to the cleanup model as words to keep spelled as given
//   replacements  "heard -> written" pairs applied to every transcript
//
// The file is one JSON object {"words": [...], "replacements": [{"heard",
// "written"}, ...]}, written atomically in the stores' form; an unreadable or
// oversized file reads as empty and is kept as "vocabulary.json.corrupt" at
// the next save. Nothing here throws.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace quindra {

struct Replacement {
    std::string heard;    // matched as whole words, case-insensitively
    std::string written;  // put in exactly as given
    bool operator==(const Replacement&) const = default;
};

struct Vocabulary {
    std::vector<std::string> words;
    std::vector<Replacement> replacements;
    bool empty() const { return words.empty() && replacements.empty(); }
    bool operator==(const Vocabulary&) const = default;
};

// Limits of what is kept; more is dropped on load and refused by the dialog.
inline constexpr std::size_t VOCABULARY_MAX_WORDS = 500;
inline constexpr std::size_t VOCABULARY_MAX_REPLACEMENTS = 500;
inline constexpr std::size_t VOCABULARY_MAX_ENTRY_CHARS = 100;  // code points of one word or side
// A larger file is not read: it is treated as damaged.
inline constexpr std::size_t VOCABULARY_MAX_FILE_BYTES = 1024 * 1024;

// The stored vocabulary; empty when the file is missing or unreadable.
// Entries that are not text, are empty or too long are left out, and so are
// repeats and whatever lies beyond the limits (see tidy_vocabulary).
Vocabulary load_vocabulary();

// Replaces the file with `v` (tidied as by load). On failure logs
// "[Vocabulary] Failed to save: {e}" and returns the reason; nullopt on success.
std::optional<std::string> save_vocabulary(const Vocabulary& v);

// The same tidying load applies: white space trimmed (inner runs of a word
// or a heard side made one space), empty and over-long entries dropped,
// repeats dropped (of words equal but for case the newest stays, in its
// place; of pairs with the same heard side the first), the limits kept (the
// newest words, the first replacements).
Vocabulary tidy_vocabulary(Vocabulary v);

// ---- the dialog's text form ---------------------------------------------------

// One word a line; blank lines ignored.
std::vector<std::string> parse_word_lines(const std::string& text);
std::string word_lines(const std::vector<std::string>& words);

// One pair a line, "heard -> written" (also with "→" or "=>"); blank lines
// ignored. A line without a separator or with an empty side is an error
// naming its line number.
struct ParsedReplacements {
    std::vector<Replacement> pairs;
    std::optional<std::string> error;
};
ParsedReplacements parse_replacement_lines(const std::string& text);
std::string replacement_lines(const std::vector<Replacement>& pairs);

// ---- what the requests and the dictation job use ------------------------------

// The speech model reads at most this many prompt tokens.
inline constexpr std::size_t TRANSCRIPTION_PROMPT_TOKENS = 200;

// A generous estimate of the tokens the speech model's tokenizer makes of
// `text` (never fewer than it really makes for Latin text).
std::size_t estimate_prompt_tokens(const std::string& text);

// The transcription request's "prompt": a glossary sentence naming the
// words, "" when there are none. When they do not all fit the token budget,
// the most recently added ones are kept (in their stored order).
std::string transcription_prompt(const std::vector<std::string>& words);

// The line the cleanup instruction gets when there are words, "" otherwise.
std::string cleanup_vocabulary_line(const std::vector<std::string>& words);

// What cleanup is told to keep spelled as given: the words, then the
// written forms of the replacements, each once.
std::vector<std::string> words_to_keep(const Vocabulary& v);

// True when `text` is the transcription prompt itself (a speech model may
// answer silence with its prompt): compared ignoring case, white space at
// the ends and trailing full stops.
bool echoes_prompt(const std::string& text, const std::vector<std::string>& words);

// Applies the replacements to `text`: each heard phrase matches only as whole
// words (white space inside it matches any run of white space), ignoring
// case; at each place the longest heard phrase wins; replaced text is not
// looked at again.
std::string apply_replacements(const std::string& text, const std::vector<Replacement>& pairs);

}  // namespace quindra
