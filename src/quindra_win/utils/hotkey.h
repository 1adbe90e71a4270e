// The global recording hotkey: turns the key events of one configured key
// into the start and stop callbacks of a dictation or a command recording.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "quindra_win/platform/keyboard.h"

namespace quindra {

struct HotkeyConfig {
    std::set<std::string> names;
    std::set<int> scan_codes;  // empty for the function keys
    bool is_modifier = false;  // true: hold-to-talk, false: toggle
};

inline constexpr int _RIGHT_CTRL_SCAN = 0x11D;
inline constexpr int _RIGHT_ALT_SCAN = 0x138;
inline constexpr double DEBOUNCE_TIME = 0.3;
inline constexpr double MIN_HOLD_MS = 0.15;  // seconds, despite the name

// The 14 known hotkeys: "ctrl_r", "alt_r", "f1".."f12".
const std::map<std::string, HotkeyConfig>& _HOTKEY_CONFIG();

// The clock the listener and the ignore table read, in seconds. Tests may
// replace it (an empty function restores the system clock).
double _hotkey_now();
void _set_hotkey_clock(std::function<double()> clock);

// Ignores key-ups of the named keys until now + duration (process-wide).
void ignore_key_ups(const std::vector<std::string>& key_names, double duration = 0.3);
// True when a key-up of `name` at time `t` falls inside an ignore window.
bool _key_up_ignored(const std::string& name, double t);
// Empties the ignore table (tests only; the program never removes entries).
void _clear_ignored_key_ups();

// Lower-cases and strips "<" and ">" from both ends.
std::string _normalise_hotkey(const std::string& hotkey);

class HotkeyListener {
public:
    using Callback = std::function<void()>;

    HotkeyListener(std::string hotkey, Callback on_press, Callback on_release = {},
                   Callback on_command_press = {}, Callback on_command_release = {});
    ~HotkeyListener();
    HotkeyListener(const HotkeyListener&) = delete;
    HotkeyListener& operator=(const HotkeyListener&) = delete;

    // Installs the keyboard hook; refuses (with a log line) for an unknown
    // hotkey. A failure to install the hook is thrown to the caller.
    void start();
    // Removes the hook and ends its thread; recording state stays.
    void stop();
    // Forgets a running recording (the held flag and the times stay).
    void reset_state();
    void update_hotkey(const std::string& new_hotkey);

    // Read-only views, for the controller and the tests.
    std::string hotkey() const;
    bool is_running() const;
    bool is_recording() const;
    bool is_command_mode() const;

    // The event path; the hook calls it on the hook thread.
    void _on_event(const platform::KeyEvent& event);

private:
    bool _matches(const platform::KeyEvent& event) const;
    void _on_key_down(const platform::KeyEvent& event, double t);
    void _on_key_up(const platform::KeyEvent& event, double t);
    void _start_output();
    void _stop_output();

    mutable std::mutex _mutex;
    std::string _hotkey;
    Callback on_press_callback;
    Callback on_release_callback;
    Callback on_command_press_callback;
    Callback on_command_release_callback;
    bool _running = false;
    bool _is_recording = false;
    bool _is_command_mode = false;
    bool _key_is_held = false;
    double _last_down_time = 0;
    double _last_up_time = 0;
    double _last_toggle_time = 0;
    std::optional<platform::HookHandle> _hook;
    std::optional<HotkeyConfig> _config;
    bool _is_modifier = false;
};

}  // namespace quindra
