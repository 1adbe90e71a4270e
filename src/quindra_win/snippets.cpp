/*
 * Stores text snippets as a JSON array on disk and turns them into trigger rules. Adding and
 * deleting work on the raw JSON rather than on Snippet values, so extra fields and odd elements
 * survive a rewrite, whereas loading extracts just the three known fields. Each change passes its
 * earlier read result on to the writer. No lock guards the span from read to write, so changes
 * must not overlap.
 */
#include "quindra_win/snippets.h"

#include <array>
#include <cstdint>
#include <cstdio>
#include <exception>

#include "quindra_win/config.h"
#include "quindra_win/utils/log.h"
#include "quindra_win/utils/random.h"

namespace quindra {

std::vector<TriggerRule> trigger_rules(const std::vector<Snippet>& list) {
    std::vector<TriggerRule> rules;
    rules.reserve(list.size());
    // The rules refer to the strings in the list, so passing a temporary such as load_snippets()
    // directly, or changing the list afterwards, would leave them dangling.
    for (const Snippet& sn : list) rules.push_back({sn.trigger_phrase, sn.content});
    return rules;
}

namespace {

using stored_json::Json;

stored_json::ReadResult read_raw() {
    return stored_json::read_file(config().SNIPPETS_FILE, Json::value_t::array);
}

Json array_of(const stored_json::ReadResult& r) {
    return stored_json::value_or(r, Json::array());
}

std::string text_field(const Json& record, const char* key) {
    auto it = record.find(key);
    if (it != record.end() && it->is_string()) return it->get<std::string>();
    return {};
}

}  // namespace

std::string _new_uuid() {
    std::array<std::uint8_t, 16> b{};
    for (size_t i = 0; i < b.size(); i += 4) {
        const std::uint32_t v = system_random_u32();
        // Four 32-bit draws fill the 16 bytes, each split lowest byte first.
        for (size_t k = 0; k < 4; ++k) b[i + k] = static_cast<std::uint8_t>(v >> (8 * k));
    }
    // Only the high half of the byte is fixed: 0xC7 becomes 0x47, so the third group of the text
    // starts with 4.
    b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);  // version 4
    // The top two bits become 10: 0xC7 turns into 0x87, and the fourth group starts with 8, 9, a
    // or b.
    b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
    // Holds 32 hex digits, 4 hyphens and the terminating null.
    char out[37];
    std::snprintf(out, sizeof out,
                  "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0], b[1],
                  b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14],
                  b[15]);
    return out;
}

std::vector<Snippet> load_snippets() {
    std::vector<Snippet> out;
    try {
        const Json records = array_of(read_raw());
        for (const auto& r : records) {
            if (!r.is_object()) continue;
            out.push_back({text_field(r, "id"), text_field(r, "trigger_phrase"),
                           text_field(r, "content")});
        }
    } catch (...) {
        // Drops the records gathered before the failure, so callers get the full list or an empty
        // one, not a part.
        out.clear();
    }
    return out;
}

void _save_all(const Json& records, const stored_json::ReadResult& prior) {
    stored_json::write_file_or_log(config().SNIPPETS_FILE,
                                   stored_json::dump(records, stored_json::Layout::indented), prior,
                                   {.owner_only = false, .tag = "[Snippets]"}, "[Snippets] Failed to save: ");
}

Snippet save_snippet(const std::string& trigger, const std::string& content) {
    // Built before the try block, so the caller gets a usable record and id even if reading or
    // saving fails.
    Snippet s{_new_uuid(), trigger, content};
    try {
        const stored_json::ReadResult prior = read_raw();
        Json records = array_of(prior);
        Json record = Json::object();
        record["id"] = s.id;
        record["trigger_phrase"] = s.trigger_phrase;
        record["content"] = s.content;
        records.push_back(std::move(record));
        _save_all(records, prior);
    } catch (const std::exception& e) {
        log_line(std::string("[Snippets] Failed to save: ") + e.what());
        stored_json::note_save_failure(e.what());
    }
    return s;
}

void delete_snippet(const std::string& snippet_id) {
    try {
        const stored_json::ReadResult prior = read_raw();
        const Json records = array_of(prior);
        Json kept = Json::array();
        for (const auto& r : records) {
            if (r.is_object()) {
                auto it = r.find("id");
                // The comparison is exact, so an id in upper case does not match. The loop goes on
                // after a hit, which removes duplicates too; elements that are not objects and ids
                // that are not text fall through and are kept.
                if (it != r.end() && it->is_string() && it->get_ref<const std::string&>() == snippet_id)
                    continue;
            }
            kept.push_back(r);
        }
        _save_all(kept, prior);
    } catch (const std::exception& e) {
        log_line(std::string("[Snippets] Failed to save: ") + e.what());
    }
}

}  // namespace quindra
