// The preferences store: preferences.json in the storage folder, read whole on
// every query and rewritten whole on every change, so keys it does not know
// are carried along. Safe to call from any thread; nothing here throws.
#pragma once

#include <optional>
#include <string>

#include "quindra_win/utils/stored_json.h"

namespace quindra {

inline constexpr const char* _DEFAULT_HOTKEY = "ctrl_r";

// The whole file as an object; empty when missing or unreadable.
stored_json::Json _read_prefs();
// Replaces the file with `prefs`; logs "[Prefs] Failed to save preferences: {e}".
void _write_prefs(const stored_json::Json& prefs);

// True unless "onboarded" holds a true value.
bool is_first_launch();
// Stores "onboarded": true.
void mark_onboarded();
// The stored "hotkey" when it is text naming one of the known hotkeys (in
// any case), as stored; else "ctrl_r".
std::string get_hotkey();
// The stored "hotkey" when it is there but names none of the known hotkeys
// (its stored text, or its JSON form when it is not text); else nullopt.
std::optional<std::string> refused_stored_hotkey();
// Stores `hotkey` as "hotkey".
void set_hotkey(const std::string& hotkey);
// The stored "input_device" (the chosen microphone's id) when it is text;
// else "" (the system default).
std::string get_input_device();
// Stores `id` as "input_device" ("" for the system default).
void set_input_device(const std::string& id);

}  // namespace quindra
