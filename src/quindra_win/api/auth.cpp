#include "quindra_win/api/auth.h"

#include <atomic>
#include <exception>

#include "quindra_win/config.h"
#include "quindra_win/platform/vault.h"
#include "quindra_win/utils/log.h"

namespace quindra {

namespace {

using stored_json::Json;
using platform::VaultStatus;

enum class VaultState { unknown, available, unavailable };
std::atomic<VaultState> g_vault{VaultState::unknown};

// Learns from one answer whether the vault stays in use.
void note(VaultStatus s) {
    if (s == VaultStatus::timed_out || s == VaultStatus::no_backend)
        g_vault = VaultState::unavailable;
    else if (g_vault == VaultState::unknown)
        g_vault = VaultState::available;
}

stored_json::ReadResult read_fallback_file() {
    return stored_json::read_file(config().CREDENTIALS_FILE, Json::value_t::object,
                                  {.owner_only = true, .tag = "[Auth]"});
}

Json entries_of(const stored_json::ReadResult& r) { return stored_json::value_or(r, Json::object()); }

void write_fallback(const Json& entries, const stored_json::ReadResult& prior) {
    stored_json::write_file_or_log(config().CREDENTIALS_FILE,
                                   stored_json::dump(entries, stored_json::Layout::one_line), prior,
                                   {.owner_only = true, .tag = "[Auth]"}, "[Auth] Failed to save credentials: ");
}

}  // namespace

bool _vault_available() {
    VaultState s = g_vault;
    if (s == VaultState::unknown && !platform::vault_loadable()) {
        g_vault = VaultState::unavailable;
        return false;
    }
    return s != VaultState::unavailable;
}

void _reset_vault_availability() { g_vault = VaultState::unknown; }

Json _read_fallback() {
    try {
        return entries_of(read_fallback_file());
    } catch (...) {
        return Json::object();
    }
}

void _write_fallback(const Json& entries) {
    try {
        write_fallback(entries.is_object() ? entries : Json::object(), read_fallback_file());
    } catch (...) {
        log_line("[Auth] Failed to save credentials: unknown error");
        stored_json::note_save_failure("unknown error");
    }
}

std::optional<std::string> _get(const std::string& name) {
    try {
        if (_vault_available()) {
            platform::VaultReply r = platform::vault_get(_SERVICE, name, _VAULT_TIMEOUT);
            note(r.status);
            if (r.status == VaultStatus::ok) return r.value;
        }
        const Json entries = _read_fallback();
        auto it = entries.find(name);
        if (it != entries.end() && it->is_string()) return it->get<std::string>();
    } catch (...) {
    }
    return std::nullopt;
}

void _set(const std::string& name, const std::string& value) {
    try {
        if (_vault_available()) {
            VaultStatus s = platform::vault_set(_SERVICE, name, value, _VAULT_TIMEOUT);
            note(s);
            if (s == VaultStatus::ok) return;
        }
        const stored_json::ReadResult prior = read_fallback_file();
        Json entries = entries_of(prior);
        entries[name] = value;
        write_fallback(entries, prior);
    } catch (...) {
        log_line("[Auth] Failed to save credentials: unknown error");
        stored_json::note_save_failure("unknown error");
    }
}

void _delete(const std::string& name) {
    try {
        if (_vault_available()) note(platform::vault_delete(_SERVICE, name, _VAULT_TIMEOUT));
        const stored_json::ReadResult prior = read_fallback_file();
        Json entries = entries_of(prior);
        auto it = entries.find(name);
        if (it == entries.end()) return;
        entries.erase(it);
        write_fallback(entries, prior);
    } catch (...) {
        log_line("[Auth] Failed to save credentials: unknown error");
        stored_json::note_save_failure("unknown error");
    }
}

void clear_legacy_credentials() {
    for (const char* name : _LEGACY_FIELDS) _delete(name);
}

void save_groq_key(const std::string& key) { _set("groq_key", key); }
std::optional<std::string> load_groq_key() { return _get("groq_key"); }
void save_google_key(const std::string& key) { _set("google_key", key); }
std::optional<std::string> load_google_key() { return _get("google_key"); }

bool has_api_keys() {
    auto key = load_groq_key();
    return key && !key->empty();
}

void clear_all() {
    _delete("groq_key");
    _delete("google_key");
    clear_legacy_credentials();
}

}  // namespace quindra
