// GNOME's Wayland session (mutter), which offers no wlroots protocols: keys
// go through the RemoteDesktop portal (the desktop asks the user first), the
// clipboard through XWayland (mutter bridges it), and the hotkey through a
// custom keyboard shortcut of GNOME's own that runs `quindra --hotkey toggle`.
// Every function may be called from any thread.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quindra::platform::gnome {

// Whether XDG_CURRENT_DESKTOP names GNOME (also "ubuntu:GNOME" and the like).
bool desktop_is_gnome();

// ---- typing: the RemoteDesktop portal ---------------------------------------
enum class Typing {
    NotAsked,     // ask_typing() not called yet
    Asking,       // the desktop shows its question (or the portal works on it)
    Granted,      // keys can be sent
    Declined,     // the user said no
    Unavailable,  // no RemoteDesktop portal answers here (see typing_problem)
    Ended,        // granted once, then the desktop ended the session
};
Typing typing();
// Why typing is Unavailable (or what failed), in plain words; empty otherwise.
std::string typing_problem();

// Asks once, on a thread of its own: the portal's session for the keyboard
// is made and started, and the desktop asks the user whether Quindra may
// control the keyboard. `on_change` is called (on that thread) with every
// later state. Later calls do nothing.
void ask_typing(std::function<void(Typing)> on_change);

// Sends key events through the granted session, in order: X keysyms, true =
// down. False when typing is not granted or a call failed.
bool send_keysyms(const std::vector<std::pair<unsigned, bool>>& events);

// The edit chords of platform::send_chord ("ctrl+v", "shift+insert", ...) and
// a key-up by the key names of platform/keyboard.h. nullopt: not a key the
// portal path knows; false: not sent (not granted, or the call failed).
std::optional<bool> send_chord(const std::string& chord);
std::optional<bool> send_key_up(const std::string& name);

// ---- the hotkey: a custom keyboard shortcut of GNOME's ------------------------
// The command the shortcut runs.
inline constexpr const char* SHORTCUT_COMMAND = "quindra --hotkey toggle";

struct Shortcut {
    std::string accelerator;  // GSettings form: "<Control><Alt>d"
    std::string label;        // as shown: "Ctrl+Alt+D"
    std::string path;         // its GSettings path
};

// Whether GNOME's keyboard shortcut settings are there (the schemas of
// gnome-settings-daemon's media keys).
bool shortcut_settings_available();

// The custom shortcut that runs SHORTCUT_COMMAND already (ours, or one the
// user made), or nullopt.
std::optional<Shortcut> find_shortcut();

// The shortcut Quindra would add: the first of its candidate keys that no
// keyboard shortcut of the desktop or the user uses, at a path no custom
// shortcut uses. nullopt when every candidate is taken (`why` says so).
std::optional<Shortcut> plan_shortcut(std::string* why);

// Writes the planned shortcut (name "Quindra dictation", the command, the
// key) and adds its path to the list of custom shortcuts, keeping every
// other entry. Checks again first that neither the path nor the key has been
// taken meanwhile. Returns the shortcut written, or nullopt with `why`.
std::optional<Shortcut> add_shortcut(std::string* why);

// "<Control><Alt>d" -> "Ctrl+Alt+D".
std::string accelerator_label(const std::string& accelerator);

}  // namespace quindra::platform::gnome
