// Shared pieces of the X11 backend: the error handler and the key table.
#pragma once

#include <X11/Xlib.h>

#include <optional>
#include <string>
#include <vector>

namespace quindra::platform::x11 {

// Opens a connection of its own after making sure Xlib errors are recorded
// rather than ending the process. nullptr when there is no display.
Display* open_display();

// Error code of the last X error on this thread (0 = none); cleared by reading.
int take_error();

// Key name of a keycode per the current keyboard mapping ("right ctrl",
// "shift", "f6", "c"...), absent for keycodes without a keysym.
std::optional<std::string> key_name(Display* d, int keycode);

// Set-1 scan code (0x100 added for E0 keys) of an X keycode, 0 if none.
int scan_code(int keycode);

// Every keycode the name stands for, the preferred one (a real key, lowest
// code) first. With `either_shift`, "shift" stands for both Shift keys.
// Empty: no such key.
std::vector<int> keycodes_for(Display* d, const std::string& name, bool either_shift = false);

// Drops the cached key table (after a keyboard mapping change).
void invalidate_key_table();

}  // namespace quindra::platform::x11
