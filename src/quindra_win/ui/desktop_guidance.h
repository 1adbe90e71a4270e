// What Quindra tells and asks where the desktop guards its keys (GNOME on
// Wayland): the permission to type, asked at start; a copy instead of a
// paste while it is missing; the keyboard shortcut of the desktop's own that
// toggles a dictation.
#pragma once

#include <string>

class QWidget;

namespace quindra {

// The toast of a result that could not be pasted because the desktop does
// not let Quindra type into the window in front: the text is on the clipboard.
inline constexpr const char* COPIED_NOT_PASTED_TITLE = "Text copied \u2014 press Ctrl+V";

// At start-up: asks the desktop for the permission to type where it wants
// one, and tells the user (log, toast) what each answer means.
void ask_key_permission_at_start();

// The menu entry of the desktop's shortcut: "Set Up GNOME Shortcut…" before,
// "GNOME Shortcut: Press Ctrl+Alt+D to start, again to stop" once there is one.
std::string desktop_shortcut_menu_label();

// UI thread: says what it will do, asks, then adds the shortcut and tells
// the key (or, when there is one, says how to use and change it).
void set_up_desktop_shortcut(QWidget* root);

}  // namespace quindra
