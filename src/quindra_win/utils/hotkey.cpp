#include "quindra_win/utils/hotkey.h"

#include <chrono>

#include "quindra_win/platform/guard.h"
#include "quindra_win/utils/log.h"

namespace quindra {

const std::map<std::string, HotkeyConfig>& _HOTKEY_CONFIG() {
    static const std::map<std::string, HotkeyConfig> table = [] {
        std::map<std::string, HotkeyConfig> t;
        t["ctrl_r"] = {{"right ctrl"}, {_RIGHT_CTRL_SCAN}, true};
        t["alt_r"] = {{"right alt"}, {_RIGHT_ALT_SCAN}, true};
        for (int i = 1; i <= 12; ++i) {
            std::string f(1, 'f');
            f += std::to_string(i);
            t[f] = {{f}, {}, false};
        }
        return t;
    }();
    return table;
}

namespace {

std::mutex g_clock_mutex;
std::function<HotkeyTime()> g_clock;

std::mutex g_ignore_mutex;
std::map<std::string, HotkeyTime> g_ignored_key_ups;  // _ignored_key_ups
std::map<std::string, HotkeyTime> g_own_key_downs;

const HotkeyConfig* find_config(const std::string& hotkey) {
    auto it = _HOTKEY_CONFIG().find(hotkey);
    return it == _HOTKEY_CONFIG().end() ? nullptr : &it->second;
}

}  // namespace

HotkeyTime _hotkey_now() {
    {
        std::lock_guard lock(g_clock_mutex);
        if (g_clock) return g_clock();
    }
    using namespace std::chrono;
    return duration_cast<nanoseconds>(steady_clock::now().time_since_epoch()).count();
}

void _set_hotkey_clock(std::function<HotkeyTime()> clock) {
    std::lock_guard lock(g_clock_mutex);
    g_clock = std::move(clock);
}

void ignore_key_ups(const std::vector<std::string>& key_names, double duration) {
    HotkeyTime until = _hotkey_now() + _seconds_to_ns(duration);
    std::lock_guard lock(g_ignore_mutex);
    for (const auto& n : key_names) g_ignored_key_ups[n] = until;
}

bool _key_up_ignored(const std::string& name, HotkeyTime t) {
    std::lock_guard lock(g_ignore_mutex);
    auto it = g_ignored_key_ups.find(name);
    return it != g_ignored_key_ups.end() && it->second > t;
}

void note_own_key_downs(const std::vector<std::string>& key_names, double duration) {
    HotkeyTime until = _hotkey_now() + _seconds_to_ns(duration);
    std::lock_guard lock(g_ignore_mutex);
    for (const auto& n : key_names) g_own_key_downs[n] = until;
}

bool _own_key_down(const std::string& name, HotkeyTime t) {
    std::lock_guard lock(g_ignore_mutex);
    auto it = g_own_key_downs.find(name);
    return it != g_own_key_downs.end() && it->second > t;
}

void _clear_ignored_key_ups() {
    std::lock_guard lock(g_ignore_mutex);
    g_ignored_key_ups.clear();
    g_own_key_downs.clear();
}

bool _is_modifier_key_name(const std::string& name) {
    static const std::set<std::string> modifiers = {"shift", "right shift", "ctrl", "right ctrl",
                                                    "alt",   "right alt",   "left windows",
                                                    "right windows"};
    return modifiers.count(name) > 0;
}

std::string _normalise_hotkey(const std::string& hotkey) {
    std::string s;
    s.reserve(hotkey.size());
    for (unsigned char c : hotkey) s += (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : char(c);
    size_t b = 0, e = s.size();
    while (b < e && (s[b] == '<' || s[b] == '>')) ++b;
    while (e > b && (s[e - 1] == '<' || s[e - 1] == '>')) --e;
    return s.substr(b, e - b);
}

HotkeyListener::HotkeyListener(std::string hotkey, Callback on_press, Callback on_release,
                               Callback on_command_press, Callback on_command_release,
                               Callback on_cancel)
    : _hotkey(_normalise_hotkey(hotkey)),
      on_press_callback(std::move(on_press)),
      on_release_callback(std::move(on_release)),
      on_command_press_callback(std::move(on_command_press)),
      on_command_release_callback(std::move(on_command_release)),
      on_cancel_callback(std::move(on_cancel)) {
    if (const HotkeyConfig* c = find_config(_hotkey)) {
        _config = *c;
        _is_modifier = c->is_modifier;
    } else {
        log_line("[HotkeyListener] WARNING: Unknown hotkey '" + hotkey +
                 "', listener won't match any key");
    }
}

HotkeyListener::~HotkeyListener() {
    stop();
    {
        std::lock_guard lock(_mutex);
        _timer_stop = true;
    }
    _timer_cv.notify_all();
    if (_timer.joinable()) _timer.join();
}

// Wakes when a pending press is due, in the real clock's time; the
// listener's clock decides whether it is.
void HotkeyListener::_timer_loop() {
    std::unique_lock lock(_mutex);
    while (!_timer_stop) {
        if (!_pending_press) {
            _timer_cv.wait(lock);
            continue;
        }
        HotkeyTime left = _pending_due - _hotkey_now();
        if (left > 0) {
            _timer_cv.wait_for(lock, std::chrono::nanoseconds(left));
            continue;
        }
        lock.unlock();
        guarded("hotkey timer", [this] { _on_tick(); });
        lock.lock();
        // A fake clock that stands still in a test: wait for the next arming.
        if (_pending_press) _timer_cv.wait(lock);
    }
}

void HotkeyListener::_arm_timer(HotkeyTime due) {
    _pending_press = true;
    _pending_due = due;
    if (!_timer.joinable()) _timer = std::thread([this] { _timer_loop(); });
    _timer_cv.notify_all();
}

void HotkeyListener::_on_tick() {
    std::lock_guard lock(_mutex);
    HotkeyTime t = _hotkey_now();
    if (!_pending_press || t < _pending_due) return;
    _pending_press = false;
    _accept_press(t);
}

void HotkeyListener::start() {
    std::string hk;
    {
        std::lock_guard lock(_mutex);
        hk = _hotkey;
        if (!_config) {
            log_line("[HotkeyListener] Cannot start -- unknown hotkey '" + hk + "'");
            return;
        }
        _running = true;
    }
    // The hook thread takes the listener's mutex for every event, so the hook
    // is installed outside it.
    platform::HookHandle h;
    try {
        h = platform::install_keyboard_hook([this](const platform::KeyEvent& e) { _on_event(e); });
    } catch (...) {
        std::lock_guard lock(_mutex);
        _running = false;
        throw;
    }
    {
        std::lock_guard lock(_mutex);
        _hook = h;
    }
    log_line("[HotkeyListener] Listening for " + hk + " (scan code matching)");
}

void HotkeyListener::stop() {
    std::optional<platform::HookHandle> h;
    {
        std::lock_guard lock(_mutex);
        _running = false;
        h.swap(_hook);
    }
    // Removing joins the hook thread, which may be waiting for our mutex.
    if (h) platform::remove_keyboard_hook(*h);
}

void HotkeyListener::reset_state(std::optional<std::uint64_t> only_recording) {
    std::lock_guard lock(_mutex);
    // The controller's stop of one recording may come after the next press
    // was taken already (a short recording's stop waits out its first
    // second): that newer recording stays.
    if (only_recording && _is_recording && *only_recording != _recording_id) return;
    _pending_press = false;
    _is_recording = false;
    _is_command_mode = false;
    _started_by_press = false;
}

void HotkeyListener::update_hotkey(const std::string& new_hotkey) {
    bool was_running = is_running();
    if (was_running) stop();
    {
        std::lock_guard lock(_mutex);
        _hotkey = _normalise_hotkey(new_hotkey);
        const HotkeyConfig* c = find_config(_hotkey);
        _config = c ? std::optional<HotkeyConfig>(*c) : std::nullopt;
        _is_modifier = c ? c->is_modifier : false;
    }
    if (was_running) start();
}

std::string HotkeyListener::hotkey() const {
    std::lock_guard lock(_mutex);
    return _hotkey;
}
bool HotkeyListener::is_running() const {
    std::lock_guard lock(_mutex);
    return _running;
}
bool HotkeyListener::is_recording() const {
    std::lock_guard lock(_mutex);
    return _is_recording;
}
std::uint64_t HotkeyListener::recording_id() const {
    std::lock_guard lock(_mutex);
    return _recording_id;
}
bool HotkeyListener::is_command_mode() const {
    std::lock_guard lock(_mutex);
    return _is_command_mode;
}

bool HotkeyListener::_matches(const platform::KeyEvent& e) const {
    if (!_config) return false;
    if (e.name && _config->names.count(*e.name)) return true;
    return _config->scan_codes.count(e.scan_code) > 0;
}

void HotkeyListener::_on_event(const platform::KeyEvent& event) {
    std::lock_guard lock(_mutex);
    if (!_matches(event)) {
        if (event.down && _is_modifier && _config) _on_other_key_down(event, _hotkey_now());
        return;
    }
    HotkeyTime t = _hotkey_now();
    if (event.down)
        _on_key_down(event, t);
    else
        _on_key_up(event, t);
}

void HotkeyListener::_start_output() {
    if (_is_command_mode) {
        log_line("[Hotkey] Command mode recording started");
        if (on_command_press_callback) on_command_press_callback();
    } else {
        log_line("[Hotkey] Recording started");
        if (on_press_callback) on_press_callback();
    }
}

void HotkeyListener::_stop_output() {
    // Flags first: the caller has cleared _is_recording; the mode is read,
    // cleared, then the line is written and the callback runs.
    bool command = _is_command_mode;
    _is_command_mode = false;
    if (command) {
        log_line("[Hotkey] Command mode recording stopped");
        if (on_command_release_callback) on_command_release_callback();
    } else {
        log_line("[Hotkey] Recording stopped");
        if (on_release_callback) on_release_callback();
    }
}

void HotkeyListener::_cancel_output(const std::string& reason) {
    // Flags first, then the line, then the callback, as for a stop.
    _is_recording = false;
    _is_command_mode = false;
    _started_by_press = false;
    log_line("[Hotkey] Recording cancelled: " + reason);
    if (on_cancel_callback) on_cancel_callback();
}

// Hold-to-talk: the press counts from `t`.
void HotkeyListener::_accept_press(HotkeyTime t) {
    _key_is_held = true;
    _last_down_time = t;
    _started_by_press = false;
    if (_is_recording) return;
    _is_recording = true;
    _started_by_press = true;
    ++_recording_id;
    bool shift = platform::is_key_pressed("shift");
    _is_command_mode = shift && static_cast<bool>(on_command_press_callback);
    _start_output();
}

void HotkeyListener::_on_key_down(const platform::KeyEvent&, HotkeyTime t) {
    if (_is_modifier) {
        if (_key_is_held || _pending_press) return;
        // An Alt hotkey's release must not open the window's menu, which
        // would swallow the paste (Windows).
        if (_config->names.count("right alt") || _config->names.count("alt")) platform::mask_alt_release();
        if (t - _last_up_time < MIN_HOLD_NS) {
            // Too soon after the release to tell from a bounce; a press
            // still held when the time is up is a new recording (the
            // pre-buffer keeps what was said meanwhile).
            _arm_timer(_last_up_time + MIN_HOLD_NS);
            return;
        }
        _accept_press(t);
        return;
    }
    if (t - _last_toggle_time < DEBOUNCE_NS) return;
    _last_toggle_time = t;
    bool command = platform::is_key_pressed("shift") && static_cast<bool>(on_command_press_callback);
    if (!_is_recording) {
        _is_recording = true;
        ++_recording_id;
        _is_command_mode = command;
        _start_output();
    } else {
        _is_recording = false;
        _stop_output();
    }
}

void HotkeyListener::_on_key_up(const platform::KeyEvent& event, HotkeyTime t) {
    if (!_is_modifier) return;
    if (_key_up_ignored(event.name.value_or(""), t)) return;
    if (_pending_press) {  // let go before it was accepted: nothing happened
        _pending_press = false;
        return;
    }
    _key_is_held = false;
    _last_up_time = t;
    const bool began_here = _started_by_press;
    _started_by_press = false;
    if (t - _last_down_time < MIN_HOLD_NS) {
        // A tap: the recording this press began is dropped, never sent. A
        // recording that ran from before keeps running.
        if (_is_recording && began_here)
            _cancel_output("released after " + std::to_string((t - _last_down_time) / 1'000'000) + " ms");
        return;
    }
    if (_is_recording) {
        _is_recording = false;
        _stop_output();
    }
}

// Hold-to-talk only: another key pressed while the hotkey is held, other than
// a modifier and other than our own synthetic chords, means the user is
// typing a shortcut (Right Ctrl+C, Right Alt+Tab), not dictating.
void HotkeyListener::_on_other_key_down(const platform::KeyEvent& event, HotkeyTime t) {
    if (!_key_is_held || !_is_recording || !_started_by_press) return;
    const std::string name = event.name.value_or("");
    if (!name.empty() && _is_modifier_key_name(name)) return;
    if (_own_key_down(name, t)) return;
    _cancel_output("shortcut " + (name.empty() ? "scan code " + std::to_string(event.scan_code) : name));
}

}  // namespace quindra
