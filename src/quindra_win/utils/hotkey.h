// The global recording hotkey: turns the key events of one configured key
// into the start and stop callbacks of a dictation or a command recording.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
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

// The listener's clock counts whole nanoseconds, so that the 150 ms and
// 0.3 s boundaries are exact and `<` is told from `<=`.
using HotkeyTime = std::int64_t;
inline constexpr HotkeyTime NS_PER_SECOND = 1'000'000'000;
// Seconds to the clock's nanoseconds, rounded to the nearest.
constexpr HotkeyTime _seconds_to_ns(double seconds) {
    double ns = seconds * 1e9;
    return static_cast<HotkeyTime>(ns < 0 ? ns - 0.5 : ns + 0.5);
}
inline constexpr HotkeyTime DEBOUNCE_NS = _seconds_to_ns(DEBOUNCE_TIME);
inline constexpr HotkeyTime MIN_HOLD_NS = _seconds_to_ns(MIN_HOLD_MS);
static_assert(DEBOUNCE_NS == 300'000'000 && MIN_HOLD_NS == 150'000'000);

// The modifier keys a hold hotkey may be combined with without ending the
// recording; any other key pressed while the hotkey is held is a shortcut.
bool _is_modifier_key_name(const std::string& name);

// The 14 known hotkeys: "ctrl_r", "alt_r", "f1".."f12".
const std::map<std::string, HotkeyConfig>& _HOTKEY_CONFIG();

// The clock the listener and the ignore tables read: a monotonic count of
// nanoseconds. Tests may replace it (an empty function restores the real one).
HotkeyTime _hotkey_now();
void _set_hotkey_clock(std::function<HotkeyTime()> clock);

// Ignores key-ups of the named keys until now + duration seconds (process-wide).
void ignore_key_ups(const std::vector<std::string>& key_names, double duration = 0.3);
// True when a key-up of `name` at time `t` falls inside an ignore window.
bool _key_up_ignored(const std::string& name, HotkeyTime t);
// Key-downs of the named keys until now + duration seconds are our own
// synthetic chords (Ctrl+C, Ctrl+V, Ctrl+Z), not a shortcut the user typed
// while holding the hotkey.
void note_own_key_downs(const std::vector<std::string>& key_names, double duration = 0.5);
bool _own_key_down(const std::string& name, HotkeyTime t);
// Empties both tables (tests only; the program never removes entries).
void _clear_ignored_key_ups();

// Lower-cases and strips "<" and ">" from both ends.
std::string _normalise_hotkey(const std::string& hotkey);

inline constexpr HotkeyTime _LONG_AGO = -(HotkeyTime{1} << 62);

class HotkeyListener {
public:
    using Callback = std::function<void()>;

    HotkeyListener(std::string hotkey, Callback on_press, Callback on_release = {},
                   Callback on_command_press = {}, Callback on_command_release = {},
                   Callback on_cancel = {});
    ~HotkeyListener();
    HotkeyListener(const HotkeyListener&) = delete;
    HotkeyListener& operator=(const HotkeyListener&) = delete;

    // Installs the keyboard hook; refuses (with a log line) for an unknown
    // hotkey. A failure to install the hook is thrown to the caller.
    void start();
    // Removes the hook and ends its thread; recording state stays.
    void stop();
    // Forgets a running recording (the held flag and the times stay); with
    // `only_recording`, only when the running one is that recording (see
    // recording_id).
    void reset_state(std::optional<std::uint64_t> only_recording = std::nullopt);
    // Counts the recordings the key began; the running one's number.
    std::uint64_t recording_id() const;
    void update_hotkey(const std::string& new_hotkey);

    // Read-only views, for the controller and the tests.
    std::string hotkey() const;
    bool is_running() const;
    bool is_recording() const;
    bool is_command_mode() const;

    // The event path; the hook calls it on the hook thread.
    void _on_event(const platform::KeyEvent& event);
    // A press that came too soon after a release and is still held is
    // accepted once MIN_HOLD_NS have passed since that release; the
    // listener's timer thread calls this then (tests call it at a chosen
    // clock reading).
    void _on_tick();

private:
    bool _matches(const platform::KeyEvent& event) const;
    void _on_key_down(const platform::KeyEvent& event, HotkeyTime t);
    void _on_key_up(const platform::KeyEvent& event, HotkeyTime t);
    void _on_other_key_down(const platform::KeyEvent& event, HotkeyTime t);
    void _start_output();
    void _stop_output();
    void _cancel_output(const std::string& reason);
    void _accept_press(HotkeyTime t);
    void _arm_timer(HotkeyTime due);
    void _timer_loop();

    mutable std::mutex _mutex;
    std::string _hotkey;
    Callback on_press_callback;
    Callback on_release_callback;
    Callback on_command_press_callback;
    Callback on_command_release_callback;
    // Hold-to-talk: a recording that ends as a tap or a shortcut is
    // cancelled (its clip dropped) rather than stopped.
    Callback on_cancel_callback;
    bool _running = false;
    bool _is_recording = false;
    bool _is_command_mode = false;
    bool _key_is_held = false;
    bool _started_by_press = false;  // hold-to-talk: the held press began the recording
    // Far in the past, so the first press is never debounced.
    HotkeyTime _last_down_time = _LONG_AGO;
    HotkeyTime _last_up_time = _LONG_AGO;
    HotkeyTime _last_toggle_time = _LONG_AGO;
    // A press held since too soon after the last release, waiting for
    // _pending_due (hold-to-talk).
    bool _pending_press = false;
    std::uint64_t _recording_id = 0;
    HotkeyTime _pending_due = 0;
    std::condition_variable _timer_cv;
    std::thread _timer;
    bool _timer_stop = false;
    std::optional<platform::HookHandle> _hook;
    std::optional<HotkeyConfig> _config;
    bool _is_modifier = false;
};

}  // namespace quindra
