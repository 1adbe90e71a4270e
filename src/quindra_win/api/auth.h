// The credential store: the user's API keys in the system's credential vault
// under the service "Quindra", with credentials.json in the storage folder as
// the fallback when the vault cannot be used. Nothing here throws, and no
// value ever reaches the log.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "quindra_win/utils/stored_json.h"

namespace quindra {

inline constexpr const char* _SERVICE = "Quindra";
inline constexpr const char* _LEGACY_FIELDS[] = {"access_token", "refresh_token", "groq_api_key"};
// Longest wait for one vault answer; a locked keyring may never answer.
inline constexpr std::chrono::milliseconds _VAULT_TIMEOUT{5000};

// The fallback file's members (entry name -> value), empty when it is
// missing or unreadable.
stored_json::Json _read_fallback();
// Replaces the fallback file with `entries` (one line, owner-only access);
// logs "[Auth] Failed to save credentials: {e}" on failure.
void _write_fallback(const stored_json::Json& entries);

std::optional<std::string> _get(const std::string& name);
void _set(const std::string& name, const std::string& value);
void _delete(const std::string& name);

// Deletes "access_token", "refresh_token" and "groq_api_key", in this order.
void clear_legacy_credentials();

void save_groq_key(const std::string& key);
std::optional<std::string> load_groq_key();
void save_google_key(const std::string& key);
std::optional<std::string> load_google_key();
// True exactly when load_groq_key() gives a non-empty text.
bool has_api_keys();
// Deletes "groq_key", "google_key", then the legacy entries.
void clear_all();

// Whether the vault is used in this process. Settled at the first use; a
// vault that has no backend or does not answer in time is given up for the
// rest of the process.
bool _vault_available();
// Forgets the settled availability (tests only).
void _reset_vault_availability();

}  // namespace quindra
