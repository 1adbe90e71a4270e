/*
 * Keeps user settings as one JSON object on disk and caches nothing between calls. Getters take a
 * snapshot under the lock and judge the value after releasing it; setters hold the same lock from
 * read to write, so two changes in this process cannot lose each other's keys. The result of the
 * read travels with the new content to the writer. Hotkey names are checked when read, not when
 * stored.
 */
#include "quindra_win/preferences.h"

#include <exception>
#include <mutex>

#include "quindra_win/config.h"
#include "quindra_win/utils/hotkey.h"
#include "quindra_win/utils/log.h"
#include "quindra_win/utils/text_rules.h"

namespace quindra {

namespace {

using stored_json::Json;

// Not recursive: the _locked helpers expect it to be held, and calling _read_prefs or _write_prefs
// while holding it would deadlock.
std::mutex g_prefs_lock;

stored_json::ReadResult read_locked() {
    return stored_json::read_file(config().PREFERENCES_FILE, Json::value_t::object);
}

Json object_of(const stored_json::ReadResult& r) { return stored_json::value_or(r, Json::object()); }

void write_locked(const Json& prefs, const stored_json::ReadResult& prior) {
    stored_json::write_file_or_log(config().PREFERENCES_FILE,
                                   stored_json::dump(prefs, stored_json::Layout::indented), prior,
                                   {.owner_only = false, .tag = "[Prefs]"}, "[Prefs] Failed to save preferences: ");
}

// Reads, sets one key (in place when present, else last) and writes back.
void change(const char* key, const Json& value) {
    std::lock_guard lock(g_prefs_lock);
    stored_json::ReadResult prior;
    Json prefs;
    try {
        prior = read_locked();
        prefs = object_of(prior);
        prefs[key] = value;
    } catch (const std::exception& e) {
        log_line(std::string("[Prefs] Failed to save preferences: ") + e.what());
        stored_json::note_save_failure(e.what());
        // Leaves before the write, so a failed read or edit does not replace the file.
        return;
    }
    write_locked(prefs, prior);
}

// Judges by type and emptiness, not by meaning: 0, "", [] and null are false, while 1, [0] and
// even the text "false" are true.
bool truthy(const Json& v) {
    switch (v.type()) {
        case Json::value_t::null: return false;
        case Json::value_t::boolean: return v.get<bool>();
        case Json::value_t::number_integer: return v.get<std::int64_t>() != 0;
        case Json::value_t::number_unsigned: return v.get<std::uint64_t>() != 0;
        case Json::value_t::number_float: return v.get<double>() != 0.0;
        case Json::value_t::string: return !v.get_ref<const std::string&>().empty();
        case Json::value_t::array:
        case Json::value_t::object: return !v.empty();
        default: return true;
    }
}

}  // namespace

Json _read_prefs() {
    try {
        std::lock_guard lock(g_prefs_lock);
        return object_of(read_locked());
    } catch (...) {
        // An empty object makes the getters fall back to their defaults, so a failed read looks
        // the same to them as a missing file.
        return Json::object();
    }
}

void _write_prefs(const Json& prefs) {
    try {
        std::lock_guard lock(g_prefs_lock);
        // A value that is not an object is replaced by an empty one, which drops all stored
        // settings but keeps the root type the readers ask for.
        write_locked(prefs.is_object() ? prefs : Json::object(), read_locked());
    } catch (...) {
        log_line("[Prefs] Failed to save preferences: unknown error");
    }
}

bool is_first_launch() {
    const Json prefs = _read_prefs();
    auto it = prefs.find("onboarded");
    return it == prefs.end() || !truthy(*it);
}

void mark_onboarded() { change("onboarded", true); }

namespace {
// Lower-cases only for the lookup. get_hotkey hands back the stored spelling, such as "CTRL_R", so
// its callers have to fold case themselves before comparing.
bool known_hotkey(const std::string& h) { return _HOTKEY_CONFIG().count(unicode_lower(h)) > 0; }
}  // namespace

std::string get_hotkey() {
    const Json prefs = _read_prefs();
    auto it = prefs.find("hotkey");
    if (it != prefs.end() && it->is_string() && known_hotkey(it->get_ref<const std::string&>()))
        return it->get<std::string>();
    return _DEFAULT_HOTKEY;
}

std::optional<std::string> refused_stored_hotkey() {
    const Json prefs = _read_prefs();
    auto it = prefs.find("hotkey");
    if (it == prefs.end()) return std::nullopt;
    if (it->is_string()) {
        if (known_hotkey(it->get_ref<const std::string&>())) return std::nullopt;
        return it->get<std::string>();
    }
    // Text is returned bare above, but other types as JSON: a stored number 5 gives "5" and null
    // gives "null".
    return it->dump();
}

// Stores the name unchecked. An unknown one makes get_hotkey return the default and
// refused_stored_hotkey return the name.
void set_hotkey(const std::string& hotkey) { change("hotkey", hotkey); }

std::string get_input_device() {
    const Json prefs = _read_prefs();
    auto it = prefs.find("input_device");
    if (it != prefs.end() && it->is_string()) return it->get<std::string>();
    return "";
}

void set_input_device(const std::string& id) { change("input_device", id); }

}  // namespace quindra
