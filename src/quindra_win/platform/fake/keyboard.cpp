/*
 * Simulates the keyboard: scripted key states and failures on one side, a list of installed hooks
 * on the other. Sending a key or chord only adds to the record; it does not reach the hooks, which
 * hear events solely through deliver_key. The script and the hook list have separate mutexes that
 * are never held together, and callbacks run with neither held, so they may call back into these
 * functions.
 */
#include <map>

#include "quindra_win/platform/fake/keyboard_fake.h"

namespace quindra::platform {

namespace fake {

namespace {
std::mutex g_hooks_mutex;
std::map<HookHandle, KeyHandler> g_hooks;
HookHandle g_next = 1;
}  // namespace

Keyboard& keyboard() {
    static Keyboard k;
    return k;
}

void reset_keyboard() {
    Keyboard& k = keyboard();
    std::lock_guard lock(k.mutex);
    k.pressed.clear();
    k.unresolved.clear();
    k.fail_install = k.fail_chord = k.fail_key_up = false;
    k.sent.clear();
    k.on_chord = nullptr;
    k.installs = k.removals = 0;
    k.own_keys_reported = true;
    k.alt_masks = 0;
    k.keys_reach_focus = true;
}

void deliver_key(const KeyEvent& event) {
    // Copying the handlers first lets one install or remove hooks while it runs. The change counts
    // from the next delivery: a hook removed midway still gets this event.
    std::vector<KeyHandler> handlers;
    {
        std::lock_guard lock(g_hooks_mutex);
        // The map is sorted by handle and handles only rise, which gives installation order.
        for (auto& [h, fn] : g_hooks) handlers.push_back(fn);
    }
    for (auto& fn : handlers) fn(event);
}

int installed_hooks() {
    std::lock_guard lock(g_hooks_mutex);
    return static_cast<int>(g_hooks.size());
}

}  // namespace fake

HookHandle install_keyboard_hook(KeyHandler handler) {
    auto& k = fake::keyboard();
    {
        std::lock_guard lock(k.mutex);
        // A scripted failure leaves the install count and the hook list untouched.
        if (k.fail_install) throw KeyboardError("fake: hook cannot be installed");
        ++k.installs;
    }
    std::lock_guard lock(fake::g_hooks_mutex);
    HookHandle h = fake::g_next++;
    fake::g_hooks[h] = std::move(handler);
    return h;
}

void remove_keyboard_hook(HookHandle hook) {
    {
        std::lock_guard lock(fake::g_hooks_mutex);
        // An unknown or already removed handle is ignored and not counted as a removal.
        if (!fake::g_hooks.erase(hook)) return;
    }
    auto& k = fake::keyboard();
    std::lock_guard lock(k.mutex);
    ++k.removals;
}

bool is_key_pressed(const std::string& name) {
    auto& k = fake::keyboard();
    std::lock_guard lock(k.mutex);
    // Checked before the held keys, so a name in both sets throws.
    if (k.unresolved.count(name)) throw UnknownKeyError("fake: unknown key '" + name + "'");
    return k.pressed.count(name) > 0;
}

void send_key_up(const std::string& name) {
    auto& k = fake::keyboard();
    std::lock_guard lock(k.mutex);
    if (k.unresolved.count(name)) throw UnknownKeyError("fake: unknown key '" + name + "'");
    if (k.fail_key_up) throw KeyboardError("fake: key-up failed");
    k.sent.push_back("up:" + name);
    // Reached only when nothing threw, so after a failed key-up the key still reads as held.
    k.pressed.erase(name);
}

void send_chord(const std::string& chord) {
    auto& k = fake::keyboard();
    std::function<void(const std::string&)> after;
    {
        std::lock_guard lock(k.mutex);
        if (chord != "ctrl+c" && chord != "ctrl+v" && chord != "ctrl+z" && chord != "ctrl+shift+c" &&
            chord != "ctrl+shift+v" && chord != "shift+insert")
            throw UnknownKeyError("fake: unknown chord '" + chord + "'");
        if (k.fail_chord) throw KeyboardError("fake: chord failed");
        k.sent.push_back("chord:" + chord);
        // Copied under the lock and called after it, since the callback may need the keyboard's
        // mutex itself.
        after = k.on_chord;
    }
    if (after) after(chord);
}

bool own_keys_reported() {
    auto& k = fake::keyboard();
    std::lock_guard lock(k.mutex);
    return k.own_keys_reported;
}

void mask_alt_release() {
    auto& k = fake::keyboard();
    std::lock_guard lock(k.mutex);
    ++k.alt_masks;
}

}  // namespace quindra::platform
