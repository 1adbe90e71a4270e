// The snippet store: snippets.json in the storage folder, a JSON array of
// records in creation order. Each change reads the file, changes the list and
// rewrites it whole. Called on the UI thread; nothing here throws.
#pragma once

#include <string>
#include <vector>

#include "quindra_win/utils/stored_json.h"
#include "quindra_win/utils/text_rules.h"

namespace quindra {

struct Snippet {
    std::string id;              // canonical lower-case v4 UUID
    std::string trigger_phrase;  // as handed to save_snippet
    std::string content;
};

// The records as trigger rules (views into `list`, which must outlive them).
std::vector<TriggerRule> trigger_rules(const std::vector<Snippet>& list);

// The stored records in file order. A record's missing (or non-text) field
// reads as empty text; array elements that are not objects are left out here
// but stay in the file through every add and delete.
std::vector<Snippet> load_snippets();

// Creates a record with a fresh id, appends it and saves; returns the record
// also when the save failed (the failure is logged).
Snippet save_snippet(const std::string& trigger, const std::string& content);

// Removes every record whose "id" is `snippet_id` and saves, also when
// nothing was removed. Records without an "id" stay.
void delete_snippet(const std::string& snippet_id);

// Replaces the file with `records` (a JSON array, written as stored);
// logs "[Snippets] Failed to save: {e}" on failure.
void _save_all(const stored_json::Json& records, const stored_json::ReadResult& prior);

// A random (version 4) UUID in canonical lower-case form.
std::string _new_uuid();

}  // namespace quindra
