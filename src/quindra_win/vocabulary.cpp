/*
 * Stores the user's words and heard-to-written replacements, and brings them to bear on dictated
 * text. Loading and saving both pass through tidy_vocabulary, so the file's content and the
 * caller's lists meet the same limits. The line parsers and printers convert between these lists
 * and the dialog's text. Words feed the transcription prompt and the cleanup instruction, where
 * the newest win if room is short, while replacements are applied directly to the text. Nothing is
 * cached between calls: a load reads the file again.
 */
#include "quindra_win/vocabulary.h"

#include <QHash>
#include <QRegularExpression>
#include <QSet>
#include <QString>
#include <QStringList>

#include <algorithm>
#include <cctype>
#include <exception>
#include <system_error>

#include "quindra_win/config.h"
#include "quindra_win/utils/log.h"
#include "quindra_win/utils/stored_json.h"

namespace quindra {

namespace {

using stored_json::Json;
namespace fs = std::filesystem;

QString qs(const std::string& s) { return QString::fromStdString(s); }
std::string ss(const QString& s) { return s.toStdString(); }

// The key under which two entries count as the same.
QString same_key(const QString& s) { return s.simplified().toCaseFolded(); }

// The limit counts code points, not UTF-16 units, so a character beyond U+FFFF counts as one.
bool fits(const QString& s) {
    return !s.isEmpty() && static_cast<std::size_t>(s.toUcs4().size()) <= VOCABULARY_MAX_ENTRY_CHARS;
}

stored_json::ReadResult read_raw() {
    const fs::path path = config().VOCABULARY_FILE;
    std::error_code ec;
    // The size is checked before any content is read. A missing path or one that is not a regular
    // file falls through to read_file, which reports its state.
    if (fs::is_regular_file(path, ec)) {
        const auto size = fs::file_size(path, ec);
        if (!ec && size > VOCABULARY_MAX_FILE_BYTES) {
            stored_json::ReadResult r;
            r.state = stored_json::ReadState::unreadable;
            r.problem = "larger than " + std::to_string(VOCABULARY_MAX_FILE_BYTES / 1024) + " KB";
            return r;  // moved aside whole at the next save
        }
    }
    return stored_json::read_file(path, Json::value_t::object);
}

// An entry of the wrong type is skipped alone, so one bad item does not cost the rest of the list.
// Lengths, duplicates and counts are left to tidy_vocabulary.
Vocabulary from_json(const Json& doc) {
    Vocabulary v;
    if (auto it = doc.find("words"); it != doc.end() && it->is_array()) {
        for (const auto& w : *it)
            if (w.is_string()) v.words.push_back(w.get<std::string>());
    }
    if (auto it = doc.find("replacements"); it != doc.end() && it->is_array()) {
        for (const auto& r : *it) {
            if (!r.is_object()) continue;
            auto heard = r.find("heard");
            auto written = r.find("written");
            if (heard == r.end() || written == r.end() || !heard->is_string() || !written->is_string()) continue;
            v.replacements.push_back({heard->get<std::string>(), written->get<std::string>()});
        }
    }
    return v;
}

// Splits text into lines (LF, CR LF or CR).
QStringList lines_of(const std::string& text) {
    static const QRegularExpression breaks(QStringLiteral("\\r\\n|\\r|\\n"));
    return qs(text).split(breaks);
}

// Code points of a UTF-8 sequence's lead byte.
std::size_t utf8_length(unsigned char lead) {
    // The result is a number of bytes: 0xC3 gives 2, 0xE2 gives 3 and 0xF0 gives 4. A stray
    // continuation byte gives 2, so a scan that steps by the result still moves forward.
    if (lead < 0x80) return 1;
    if (lead >= 0xF0) return 4;
    if (lead >= 0xE0) return 3;
    return 2;
}

}  // namespace

Vocabulary tidy_vocabulary(Vocabulary v) {
    Vocabulary out;
    // Words: a repeat replaces the earlier entry, so the newest spelling and
    // place win.
    std::vector<QString> words;
    for (const std::string& w : v.words) {
        QString s = qs(w).simplified();
        if (!fits(s)) continue;
        const QString key = same_key(s);
        // Removing the earlier entry before appending turns "Foo", "bar", "foo" into "bar", "foo".
        std::erase_if(words, [&](const QString& e) { return same_key(e) == key; });
        words.push_back(s);
    }
    // The list runs from oldest to newest, so the surplus is taken from the front.
    if (words.size() > VOCABULARY_MAX_WORDS) words.erase(words.begin(), words.end() - VOCABULARY_MAX_WORDS);
    for (const QString& s : words) out.words.push_back(ss(s));
    // Replacements: the first pair for a heard phrase holds.
    QSet<QString> heard_seen;
    for (const Replacement& r : v.replacements) {
        QString heard = qs(r.heard).simplified();
        // Only the ends are trimmed here, so spacing inside the written form stays as typed, while
        // the heard phrase has its inner runs of white space reduced to one space.
        QString written = qs(r.written).trimmed();
        if (!fits(heard) || !fits(written)) continue;
        const QString key = same_key(heard);
        if (heard_seen.contains(key)) continue;
        // Unlike the words, surplus replacements are dropped from the end: once the list is full,
        // the earlier pairs stay.
        if (out.replacements.size() >= VOCABULARY_MAX_REPLACEMENTS) break;
        heard_seen.insert(key);
        out.replacements.push_back({ss(heard), ss(written)});
    }
    return out;
}

Vocabulary load_vocabulary() {
    try {
        const stored_json::ReadResult r = read_raw();
        // A missing and an unreadable file both give an empty vocabulary. The file is not touched
        // here; save_vocabulary reads it again and learns its state for itself.
        if (r.state != stored_json::ReadState::ok) return {};
        return tidy_vocabulary(from_json(r.value));
    } catch (...) {
        return {};
    }
}

// Returns nullopt on success, otherwise the reason as text for the caller; exceptions do not leave
// this function.
std::optional<std::string> save_vocabulary(const Vocabulary& given) {
    try {
        const Vocabulary v = tidy_vocabulary(given);
        // This result serves twice: it supplies the members to carry over, and it tells write_file
        // whether the old file must be moved aside first.
        const stored_json::ReadResult prior = read_raw();
        // Members of the file that this version does not know stay.
        Json doc = stored_json::value_or(prior, Json::object());
        Json words = Json::array();
        for (const std::string& w : v.words) words.push_back(w);
        Json pairs = Json::array();
        for (const Replacement& r : v.replacements) {
            Json pair = Json::object();
            pair["heard"] = r.heard;
            pair["written"] = r.written;
            pairs.push_back(std::move(pair));
        }
        // Both lists are replaced whole, not merged with those in the file. Assigning to a member
        // that exists keeps its place in the ordered object.
        doc["words"] = std::move(words);
        doc["replacements"] = std::move(pairs);
        stored_json::write_file(config().VOCABULARY_FILE, stored_json::dump(doc, stored_json::Layout::indented),
                                prior, {.owner_only = false, .tag = "[Vocabulary]"});
        return std::nullopt;
    } catch (const std::exception& e) {
        log_line(std::string("[Vocabulary] Failed to save: ") + e.what());
        return std::string(e.what());
    } catch (...) {
        log_line("[Vocabulary] Failed to save: unknown error");
        return std::string("unknown error");
    }
}

// ---- the dialog's text form ---------------------------------------------------

std::vector<std::string> parse_word_lines(const std::string& text) {
    std::vector<std::string> out;
    for (const QString& line : lines_of(text)) {
        QString s = line.simplified();
        if (!s.isEmpty()) out.push_back(ss(s));
    }
    return out;
}

std::string word_lines(const std::vector<std::string>& words) {
    std::string out;
    for (const std::string& w : words) out += w + "\n";
    return out;
}

// Stops at the first bad line. The pairs read before it stay in the result, so a caller has to
// look at error before using them.
ParsedReplacements parse_replacement_lines(const std::string& text) {
    ParsedReplacements out;
    static const QString separators[] = {QStringLiteral("\u2192"), QStringLiteral("->"), QStringLiteral("=>")};
    int number = 0;
    for (const QString& line : lines_of(text)) {
        // Blank lines are counted too, so the number in the message matches the line in the text.
        ++number;
        if (line.trimmed().isEmpty()) continue;
        qsizetype at = -1, len = 0;
        for (const QString& sep : separators) {
            qsizetype i = line.indexOf(sep);
            // The leftmost separator splits the line, whichever kind it is: "a -> b => c" gives
            // heard "a" and written "b => c".
            if (i >= 0 && (at < 0 || i < at)) at = i, len = sep.size();
        }
        const QString heard = at < 0 ? QString() : line.left(at).simplified();
        const QString written = at < 0 ? QString() : line.mid(at + len).trimmed();
        if (at < 0 || heard.isEmpty() || written.isEmpty()) {
            out.error = "Line " + std::to_string(number) + " is not of the form \"heard \u2192 written\": " +
                        ss(line.trimmed());
            return out;
        }
        out.pairs.push_back({ss(heard), ss(written)});
    }
    return out;
}

std::string replacement_lines(const std::vector<Replacement>& pairs) {
    std::string out;
    for (const Replacement& r : pairs) out += r.heard + " \u2192 " + r.written + "\n";
    return out;
}

// ---- requests and the dictation job -------------------------------------------

std::size_t estimate_prompt_tokens(const std::string& text) {
    // Byte-level BPE: a run of ASCII letters costs about one token per three
    // letters or fewer, every digit and sign one, every byte of a non-ASCII
    // character at most one; a space joins the token after it.
    std::size_t tokens = 0, letters = 0;
    // Closes a run of letters, rounding up to whole groups of three. "Hello world." gives 2 for
    // each word, 0 for the space and 1 for the full stop: 5 tokens.
    auto end_run = [&] {
        tokens += (letters + 2) / 3;
        letters = 0;
    };
    for (std::size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x80 && std::isalpha(c)) {
            ++letters;
            ++i;
            continue;
        }
        end_run();
        if (c < 0x80) {
            if (c != ' ') ++tokens;
            ++i;
        } else {
            const std::size_t n = utf8_length(c);
            // A non-ASCII letter also ends the run before it, so "café" counts 1 for "caf" and 2
            // for the two bytes of "é".
            tokens += n;
            i += n;
        }
    }
    // A run that reaches the end of the text has no following character to close it.
    end_run();
    return tokens;
}

namespace {
constexpr const char* PROMPT_LEAD = "Glossary: ";
constexpr const char* CLEANUP_LEAD = "- Keep these names and terms spelled exactly as written here: ";
// The cleanup model reads a long instruction well; this keeps it a paragraph.
constexpr std::size_t CLEANUP_LINE_MAX_BYTES = 4000;

// The newest words whose joined form (lead, ", " between, "." after) stays
// within `fits`; in stored order.
template <typename Fits>
std::string newest_that_fit(const std::vector<std::string>& words, const char* lead, const char* tail, Fits fits) {
    if (words.empty()) return {};
    std::vector<const std::string*> kept;
    std::string joined;
    // Walks from the newest word back and puts each older one in front, which preserves the stored
    // order. For A, B, C the trials are "C", "B, C" and "A, B, C". The first trial that is too
    // long ends the walk, even if a shorter, older word would still fit.
    for (auto it = words.rbegin(); it != words.rend(); ++it) {
        std::string trial = *it + (joined.empty() ? std::string() : ", " + joined);
        if (!fits(std::string(lead) + trial + tail)) break;
        joined = std::move(trial);
        kept.push_back(&*it);
    }
    // When even the newest word is too long the result is empty, not a lead with nothing after it.
    if (kept.empty()) return {};
    return std::string(lead) + joined + tail;
}
}  // namespace

std::string transcription_prompt(const std::vector<std::string>& words) {
    return newest_that_fit(words, PROMPT_LEAD, ".", [](const std::string& s) {
        return estimate_prompt_tokens(s) <= TRANSCRIPTION_PROMPT_TOKENS;
    });
}

std::string cleanup_vocabulary_line(const std::vector<std::string>& words) {
    return newest_that_fit(words, CLEANUP_LEAD, "",
                           [](const std::string& s) { return s.size() <= CLEANUP_LINE_MAX_BYTES; });
}

// Words come before written forms, and a written form that differs from a word only in case or
// spacing is not repeated, so the word's spelling holds.
std::vector<std::string> words_to_keep(const Vocabulary& v) {
    std::vector<std::string> out;
    QSet<QString> seen;
    auto add = [&](const std::string& w) {
        if (seen.contains(same_key(qs(w)))) return;
        seen.insert(same_key(qs(w)));
        out.push_back(w);
    };
    for (const std::string& w : v.words) add(w);
    for (const Replacement& r : v.replacements) add(r.written);
    return out;
}

// The prompt is rebuilt from the words, so they must be the same list, in the same order, that the
// transcription was given. Only an echo of the whole prompt, lead included, counts; case, spacing
// and trailing full stops are ignored.
bool echoes_prompt(const std::string& text, const std::vector<std::string>& words) {
    const std::string prompt = transcription_prompt(words);
    // Without this, empty text would equal the empty prompt and be taken for an echo.
    if (prompt.empty()) return false;
    auto norm = [](const std::string& t) {
        QString s = qs(t).trimmed();
        while (s.endsWith(u'.')) s.chop(1);
        return same_key(s);
    };
    return norm(text) == norm(prompt);
}

// Replaces in one pass over the original text, so a written form is not searched again: with a to
// b and b to a, "a b" becomes "b a".
std::string apply_replacements(const std::string& text, const std::vector<Replacement>& pairs) {
    if (pairs.empty() || text.empty()) return text;
    constexpr auto opts =
        QRegularExpression::UseUnicodePropertiesOption | QRegularExpression::CaseInsensitiveOption;
    struct Alt {
        QString pattern;
        qsizetype length;
        const Replacement* pair;
    };
    std::vector<Alt> alts;
    // The pointers here and in alts refer to elements of pairs, which stays unchanged for the
    // whole call.
    QHash<QString, const Replacement*> by_key;
    static const QRegularExpression spaces(QStringLiteral("\\s+"));
    for (const Replacement& r : pairs) {
        const QString heard = qs(r.heard).simplified();
        if (heard.isEmpty()) continue;
        QStringList parts = heard.split(spaces, Qt::SkipEmptyParts);
        // Escaping makes signs such as those in "c++" literal. The parts are then joined by a
        // white space pattern, so a phrase also matches across a double space or a line break.
        for (QString& p : parts) p = QRegularExpression::escape(p);
        alts.push_back({parts.join(QStringLiteral("\\s+")), static_cast<qsizetype>(heard.toUcs4().size()), &r});
        by_key.insert(same_key(heard), &r);
    }
    if (alts.empty()) return text;
    // The longest phrase first: the regex tries the alternatives in order.
    std::stable_sort(alts.begin(), alts.end(), [](const Alt& a, const Alt& b) { return a.length > b.length; });
    QStringList patterns;
    for (const Alt& a : alts) patterns << a.pattern;
    // The lookarounds keep "art" from matching inside "start". A plain word boundary would fail
    // after "c++" followed by a space, since neither side of that position is a word character.
    const QRegularExpression re(QStringLiteral("(?<!\\w)(?:") + patterns.join('|') + QStringLiteral(")(?!\\w)"),
                                opts);
    if (!re.isValid()) return text;
    const QString in = qs(text);
    QString out;
    qsizetype pos = 0;
    auto it = re.globalMatch(in);
    while (it.hasNext()) {
        const QRegularExpressionMatch m = it.next();
        const QString found = m.captured(0);
        // same_key undoes the differences in case and spacing that the regex allowed, so the
        // matched text normally leads straight to its pair.
        const Replacement* pair = by_key.value(same_key(found), nullptr);
        if (!pair) {
            // Case folding and the regex's caseless match may differ for a
            // few characters: ask each phrase, longest first.
            for (const Alt& a : alts) {
                QRegularExpression one(QStringLiteral("^(?:") + a.pattern + QStringLiteral(")$"), opts);
                if (one.match(found).hasMatch()) {
                    pair = a.pair;
                    break;
                }
            }
        }
        // pos stays where it was, so the unmatched piece is copied unchanged with the text that
        // follows it.
        if (!pair) continue;
        out += in.mid(pos, m.capturedStart(0) - pos);
        out += qs(pair->written);
        pos = m.capturedEnd(0);
    }
    // Copies what follows the last replacement, which is the whole text when nothing was replaced.
    out += in.mid(pos);
    return ss(out);
}

}  // namespace quindra
