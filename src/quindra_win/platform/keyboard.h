// The global keyboard: a hook that sees every key event of the desktop,
// the is-pressed query and synthetic key input.
//
// Key names are lower-case English names: "right ctrl", "right alt",
// "f1".."f12", "shift", "right shift", "alt", "ctrl", "left windows",
// "right windows", letters as themselves ("c"), and so on. Scan codes are
// set-1 make codes with 0x100 added for E0-prefixed keys (right Ctrl is
// 0x11D, right Alt 0x138, left Ctrl 0x1D).
//
// Every function here may be called from any thread at the same time.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>

namespace quindra::platform {

struct KeyEvent {
    std::optional<std::string> name;  // absent when the key has no name
    int scan_code = 0;                // 0 when the key has no set-1 code
    bool down = false;                // true = key-down (auto-repeat too), false = key-up
    // A mouse button pressed (reported as a key-down; no key-up follows):
    // name "left mouse button", "middle mouse button", "right mouse button",
    // "back mouse button", "forward mouse button" or "mouse button N". The
    // wheel is no button here.
    bool mouse_button = false;
};

using KeyHandler = std::function<void(const KeyEvent&)>;
using HookHandle = std::uint64_t;

// A key name the keyboard cannot resolve to a key.
class UnknownKeyError : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

// Any other failure of the keyboard (no display, no input extension...).
class KeyboardError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Installs a hook that receives every key event of the desktop, physical and
// synthetic, and every mouse-button press (where the backend sees them),
// never suppressing any (but see own_keys_reported). Each hook has a thread of its own on
// which `handler` is called one event at a time, in the order the events
// happened. Throws KeyboardError when the hook cannot be installed.
HookHandle install_keyboard_hook(KeyHandler handler);

// Removes a hook: once this returns, its handler is not called again and its
// thread has ended (called from inside the handler, it returns at once and
// the thread ends after the handler). Unknown handles are ignored.
void remove_keyboard_hook(HookHandle hook);

// True while the named key is down. "shift" answers for either Shift key.
// Throws UnknownKeyError for a name that names no key.
bool is_key_pressed(const std::string& name);

// Sends a synthetic key-up of the named key; the hook reports it under that
// same name. Throws UnknownKeyError for a name that names no key.
void send_key_up(const std::string& name);

// Sends "ctrl+c", "ctrl+v" or "ctrl+z": key-down of the left Ctrl, key-down
// and key-up of the letter, key-up of the left Ctrl; and the terminal chords
// "ctrl+shift+c", "ctrl+shift+v" (left Ctrl and left Shift) and
// "shift+insert" (see EditKeys). Throws UnknownKeyError for any other chord.
void send_chord(const std::string& chord);

// Whether this process's hooks report the keys this process sends itself
// (send_key_up, send_chord, mask_alt_release). On X11 they do: every hook
// sees XTest's keys, so the hotkey listener is told beforehand which events
// are ours. On Windows each event we send carries a mark of ours and the hook
// drops it, while keys injected by other programs are reported as usual.
bool own_keys_reported();

// Keeps a held Alt key from counting as a lone Alt press when it is released.
// A Windows window that sees Alt go down and up with no key between enters
// menu mode, which swallows the Ctrl+V that follows; so on Windows this sends
// a key that no program has a use for (marked as ours, never reported). On
// other systems a lone Alt opens nothing and nothing is sent. Never throws.
void mask_alt_release();

}  // namespace quindra::platform
