/*
 * Works on user text at the level of characters rather than bytes: counting and shortening it,
 * judging whether a transcript is an invention, and picking a snippet or command from it. Counting
 * and plain cuts scan the UTF-8 bytes directly, while case, white space and letter classes go
 * through QString and its Unicode tables. The matchers lower-case and trim their input first, so
 * their phrases and patterns have to be written in lower case.
 */
#include "quindra_win/utils/text_rules.h"

#include <QRegularExpression>
#include <QString>

namespace quindra {

namespace {
QString q(const std::string& s) { return QString::fromStdString(s); }
std::string s(const QString& q) { return q.toStdString(); }
}  // namespace

// Counts the bytes that are not UTF-8 continuation bytes (binary 10xxxxxx), so "é", two bytes
// long, counts once.
size_t code_point_count(const std::string& text) {
    size_t n = 0;
    for (unsigned char c : text)
        if ((c & 0xC0) != 0x80) ++n;
    return n;
}

std::string first_code_points(const std::string& text, size_t n) {
    size_t seen = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
            // The cut falls just before the lead byte of code point n + 1, so no sequence is
            // split. With n = 0 this returns an empty string at the first byte.
            if (seen == n) return text.substr(0, i);
            ++seen;
        }
    }
    return text;
}

std::string preview(const std::string& text, size_t n) {
    if (code_point_count(text) > n) return first_code_points(text, n) + "...";
    return text;
}

std::string toast_preview(const std::string& text, size_t n) {
    const std::u32string cps = q(text).toStdU32String();
    if (cps.size() <= n) return text;
    auto space = [](char32_t c) { return QChar::isSpace(c); };
    size_t cut = n;
    // With n = 10, "hello wonderful world" has its last space at index 5, which is at least n / 2,
    // so the result is "hello…". In "hi wonderful" the space is at index 2, too early, so the cut
    // stays at 10: "hi wonderf…".
    if (!space(cps[n])) {
        size_t k = n;
        while (k > 0 && !space(cps[k - 1])) --k;
        if (k > 0 && k - 1 >= n / 2) cut = k - 1;  // the word that would be split goes whole
    }
    while (cut > 0 && space(cps[cut - 1])) --cut;
    return s(QString::fromStdU32String(cps.substr(0, cut))) + "\u2026";
}

std::string unicode_lower(const std::string& text) { return s(q(text).toLower()); }
std::string unicode_trim(const std::string& text) { return s(q(text).trimmed()); }

// is_hallucination compares these for equality after its clean-up, so an entry with a capital
// letter or a trailing full stop would not match.
const std::vector<std::string>& hallucination_phrases() {
    static const std::vector<std::string> phrases = {
        "you", "thank you", "thanks for watching", "please subscribe", "like and subscribe",
        "see you next time", "thanks for listening", "subscribe to my channel"};
    return phrases;
}

bool has_non_latin(const std::string& text) {
    for (char32_t cp : q(text).toUcs4()) {
        // The letter test lets digits, punctuation and symbols above the limit pass, such as an
        // ellipsis or a curly quote.
        if (cp > 591 && QChar::isLetter(cp)) return true;
    }
    return false;
}

bool is_hallucination(const std::string& text, bool target_language_set) {
    std::string normal = unicode_trim(unicode_lower(text));
    while (!normal.empty() && normal.back() == '.') normal.pop_back();
    for (const auto& phrase : hallucination_phrases())
        if (normal == phrase) return true;
    // This counts the trimmed text with its full stops: "ok" is dropped and "ok." is not. Empty
    // text has a count of 0 and is dropped too.
    if (code_point_count(unicode_trim(text)) < 3) return true;
    if (!target_language_set && has_non_latin(text)) return true;
    return false;
}

std::optional<std::string> find_snippet_content(const std::string& text, std::span<const TriggerRule> rules) {
    std::string normal = unicode_trim(unicode_lower(text));
    for (const TriggerRule& rule : rules) {
        std::string trigger = unicode_lower(std::string(rule.trigger_phrase));
        // An empty trigger is skipped because find would report it at position 0 of any text. The
        // search ignores word boundaries, and the order of the rules decides between several hits.
        if (!trigger.empty() && normal.find(trigger) != std::string::npos) return std::string(rule.content);
    }
    return std::nullopt;
}

std::optional<std::string> detect_preset(const std::string& command) {
    struct Row {
        QRegularExpression pattern;
        const char* outcome;
    };
    const auto opts = QRegularExpression::UseUnicodePropertiesOption;
    // The order of the rows decides when a command holds several keywords: "undo the paste" gives
    // "undo". The row for "summar" has no closing boundary, so it takes "summary" as well as
    // "summarize".
    static const std::vector<Row> keyword_patterns = {
        {QRegularExpression(R"(\bundo\b)", opts), "undo"},
        {QRegularExpression(R"(\bpaste\b)", opts), "paste"},
        {QRegularExpression(R"(\bcopy\b)", opts), "copy"},
        {QRegularExpression(R"(\bsummar)", opts), "summarize"},
        {QRegularExpression(R"(\brespond\b|\breply\b)", opts), "respond"},
        {QRegularExpression(R"(\bgrammar\b)", opts), "grammar"},
        {QRegularExpression(R"(\bprofessional\b|\bformal\b)", opts), "professional"},
        {QRegularExpression(R"(\bcasual\b|\bfriendly\b)", opts), "casual"},
    };
    QString normal = q(command).toLower().trimmed();
    for (const Row& row : keyword_patterns)
        if (row.pattern.match(normal).hasMatch()) return std::string(row.outcome);
    return std::nullopt;
}

std::string capitalize_first(const std::string& word) {
    QString w = q(word);
    if (w.isEmpty()) return word;
    return s(w.left(1).toUpper() + w.mid(1).toLower());
}

}  // namespace quindra
