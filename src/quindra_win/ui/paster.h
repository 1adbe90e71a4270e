// Typing into, copying from and undoing in the application that has the
// keyboard focus, through the clipboard and synthetic Ctrl chords. Every
// operation runs on its caller's thread and blocks it for its waits.
#pragma once

#include <array>
#include <string>

#include "quindra_win/ui/clipboard.h"

namespace quindra {

// Released before a synthetic chord, in this order. Ctrl is not among them.
inline const std::array<std::string, 6> _STRAY_MODIFIERS = {
    "shift", "right shift", "alt", "right alt", "left windows", "right windows"};

// Waits, in seconds. A clipboard write waits for the desktop's
// confirmation instead of a settling time; the settle is left after the
// release of stray modifiers in a capture. The restore wait ends early once
// the window in front has read the pasted text, where the desktop tells.
inline constexpr double _SETTLE_WAIT = 0.05;
inline constexpr double _POLL_INTERVAL = 0.05;
inline constexpr double _COPY_DEADLINE = 0.5;
inline constexpr double _RESTORE_WAIT = 0.3;

// Releases every held stray modifier, after entering their names in the
// hotkey's ignore table.
void release_stray_modifiers();

// The text selected in the foreground application (sent Ctrl+C), or "" when
// nothing was copied within the deadline. The clipboard's text is put back.
std::string get_selected_text();

// What is pasted of `text`: control characters other than tab and line
// breaks (ESC, BEL, NUL, DEL and the C1 range) are removed, so pasted text
// never drives the target; into a terminal, trailing line breaks are dropped
// and inner ones (CR LF, LF, CR) become one space each, so nothing pasted runs
// as a command in a shell without bracketed paste.
std::string _text_for_paste(const std::string& text, bool into_terminal);

// Types `text` (as _text_for_paste makes it) at the cursor: clipboard,
// Ctrl+V, then the earlier clipboard text is put back. With
// add_leading_space a non-empty text that does not begin with a space gets
// one in front.
void paste_text(const std::string& text, bool add_leading_space = true);

// Sends Ctrl+Z.
void undo();

}  // namespace quindra
