// The application in front.
#pragma once

#include <cstdint>
#include <string>

namespace quindra::platform {

// The lower-cased file name (no folder) of the executable of the process that
// owns the foreground window; the empty text on any failure. Never throws;
// may be called from several threads at once.
std::string foreground_executable();

// A mark of the window that has the keyboard focus, to tell later whether
// the focus is still there (X11: the active window's id; Win32: the HWND;
// Wayland: the focused program, as far as the compositor tells). 0 when it
// cannot be told; two calls give the same mark for the same window. Never
// throws; may be called from several threads at once.
using WindowMark = std::uint64_t;
WindowMark focused_window();

// How the window in front takes the synthetic edit chords. On Linux a
// terminal emulator pastes with Ctrl+Shift+V and copies with Ctrl+Shift+C,
// and Ctrl+C / Ctrl+Z there interrupt or suspend the program it runs; xterm
// and urxvt have no key for CLIPBOARD at all and paste PRIMARY with
// Shift+Insert. On Windows the console host (cmd, PowerShell), Windows
// Terminal and the usual emulators paste with Ctrl+Shift+V and copy with
// Ctrl+Shift+C; mintty pastes the clipboard with Shift+Insert and has no copy
// key (PrimaryTerminal: its "selection" there reads as empty).
struct EditKeys {
    enum class Style {
        Standard,         // Ctrl+V, Ctrl+C, Ctrl+Z
        Terminal,         // Ctrl+Shift+V, Ctrl+Shift+C, no undo
        PrimaryTerminal,  // paste PRIMARY with Shift+Insert, the selection is PRIMARY, no undo
        // The window in front cannot be told (a Wayland window on GNOME): the
        // text goes on CLIPBOARD and PRIMARY and Shift+Insert pastes it (GTK,
        // Qt, foot and xterm all paste one of them with it), the selection
        // is PRIMARY, and it is treated as a terminal might be: line breaks
        // become spaces and no undo is sent.
        Unseen,
    };
    Style style = Style::Standard;
    std::string terminal;  // what recognised the terminal (executable or WM_CLASS); empty for Standard
};

// The edit keys of the window in front: terminal emulators are recognised by
// their executable or their WM_CLASS. Never throws (any failure: Standard).
EditKeys foreground_edit_keys();

// Whether the window in front belongs to a process with more rights than
// ours (Windows: a higher integrity level, as an administrator's window has
// while we are not elevated). Windows then drops our synthetic keys without
// a word, and our keyboard hook hears nothing while that window is in front.
// False where the desktop has no such levels. Never throws.
bool foreground_above_our_rights();

// The same for a given window (a mark of focused_window or
// last_outside_window); false for 0.
bool window_above_our_rights(WindowMark window);

// Starts noting the windows the user works in (once, at start-up). Clicking
// a tray icon on Windows puts the taskbar in front, so a job started from
// the tray menu needs the window the user was in before.
void track_outside_windows();

// The last window that was in front and belongs neither to this process nor
// to the desktop shell (taskbar, notification area, Start, desktop); it may
// have closed since (window_exists tells). 0 where opening the tray menu
// leaves the focus where it was (X11, Wayland): the window in front is then
// the one meant. Never throws.
WindowMark last_outside_window();

// Whether `window` (a mark of last_outside_window) still exists.
bool window_exists(WindowMark window);

// Puts `window` in front with the keyboard, for a paste; false when it is
// gone or would not stay in front. Never throws.
bool activate_window(WindowMark window);

}  // namespace quindra::platform
