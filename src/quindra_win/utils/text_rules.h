// Text rules of the processing jobs: previews and cuts by code point, the
// phantom-transcript filter, snippet triggers and the voice-command keywords.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quindra {

// Number of Unicode code points in UTF-8 text.
size_t code_point_count(const std::string& text);
// The first `n` code points.
std::string first_code_points(const std::string& text, size_t n);
// The first `n` code points followed by "..." when the text is longer,
// else the whole text (n = 50 for toasts).
std::string preview(const std::string& text, size_t n = 50);

// A toast's shortening of user text: the whole text when it has at most `n`
// code points; else cut at the last word boundary within the first `n` code
// points (mid-word only when that would keep less than half of them), white
// space at the cut dropped, followed by "…".
std::string toast_preview(const std::string& text, size_t n = 50);

// Unicode lower-case mapping.
std::string unicode_lower(const std::string& text);
// Trims Unicode white space at both ends.
std::string unicode_trim(const std::string& text);

// The phrases the speech model is known to invent from silence.
const std::vector<std::string>& hallucination_phrases();
// True when the text holds a letter (category L) above U+024F.
bool has_non_latin(const std::string& text);
// The filter of the dictation job: a known phrase (after lower-casing,
// trimming and dropping trailing full stops), fewer than 3 code points once
// trimmed, or non-Latin letters when no target language is set.
bool is_hallucination(const std::string& text, bool target_language_set);

// A snippet as the trigger rule sees it: its phrase and what it pastes.
struct TriggerRule {
    std::string_view trigger_phrase;
    std::string_view content;
};

// The content of the first rule whose non-empty lower-cased trigger occurs
// in the lower-cased, trimmed text; nullopt when none occurs.
std::optional<std::string> find_snippet_content(const std::string& text, std::span<const TriggerRule> rules);

// The outcome of a spoken command: "undo", "paste", "copy", "summarize",
// "respond", "grammar", "professional", "casual", or nullopt.
std::optional<std::string> detect_preset(const std::string& command);

// "grammar" -> "Grammar": first letter upper case, the rest lower case.
std::string capitalize_first(const std::string& word);

}  // namespace quindra
