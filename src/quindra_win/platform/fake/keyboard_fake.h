// Scriptable keyboard for unit tests: keys held, names that do not resolve,
// failures, and a record of everything sent.
#pragma once

#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "quindra_win/platform/keyboard.h"

namespace quindra::platform::fake {

struct Keyboard {
    std::mutex mutex;
    std::set<std::string> pressed;     // names is_key_pressed answers true for
    std::set<std::string> unresolved;  // names that throw UnknownKeyError
    bool fail_install = false;         // install_keyboard_hook throws KeyboardError
    bool fail_chord = false;           // send_chord throws KeyboardError
    bool fail_key_up = false;          // send_key_up throws KeyboardError
    // Everything sent, in order: "up:<name>" and "chord:<chord>".
    std::vector<std::string> sent;
    // Called (without the mutex) after a chord has been recorded, e.g. to
    // put "copied" text on the fake clipboard.
    std::function<void(const std::string&)> on_chord;
    int installs = 0;
    int removals = 0;
    bool own_keys_reported = true;  // what own_keys_reported answers
    int alt_masks = 0;              // mask_alt_release calls
    bool keys_reach_focus = true;   // what keys_reach_focused_window answers
};

Keyboard& keyboard();

// Clears the keyboard's script and record (installed hooks stay).
void reset_keyboard();

// Delivers `event` to every installed hook, synchronously on the calling
// thread, in installation order.
void deliver_key(const KeyEvent& event);

// Number of hooks installed and not yet removed.
int installed_hooks();

}  // namespace quindra::platform::fake
