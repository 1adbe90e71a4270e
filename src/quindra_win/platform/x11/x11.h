// The X11 backend's face towards the platform layer's Linux dispatch: the
// functions of the platform headers, as X11 does them (see those headers).
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "quindra_win/platform/clipboard.h"
#include "quindra_win/platform/foreground.h"
#include "quindra_win/platform/keyboard.h"

namespace quindra::platform::x11 {

HookHandle install_keyboard_hook(KeyHandler handler);
void remove_keyboard_hook(HookHandle hook);
bool is_key_pressed(const std::string& name);
void send_key_up(const std::string& name);
void send_chord(const std::string& chord);

std::string clipboard_get_text();
void clipboard_set_text(const std::string& text);
std::string primary_get_text();
void primary_set_text(const std::string& text);
bool clipboard_handoff(int timeout_ms);
ClipboardContent clipboard_save(std::size_t cap_bytes);
void clipboard_put(const ClipboardContent& content);
bool clipboard_restore(const ClipboardContent& saved);
ClipboardContent primary_save(std::size_t cap_bytes);
void primary_put(const ClipboardContent& content);
bool primary_restore(const ClipboardContent& saved);
void clipboard_expect_paste();
bool clipboard_wait_pasted(std::chrono::milliseconds limit);
void primary_expect_paste();
bool primary_wait_pasted(std::chrono::milliseconds limit);

std::string foreground_executable();
WindowMark focused_window();
EditKeys foreground_edit_keys();

// Ignores both arguments and returns false on every call under X11, so false here says nothing
// about a failed attempt.
bool make_click_through(std::uintptr_t native_window, int alpha);
// Opens a connection of its own for the query and closes it again. The answer is whether the
// selection named _NET_WM_CM_S plus the default screen number, _NET_WM_CM_S0 for screen 0, has an
// owner. False also comes back when no display can be opened, so it does not prove that
// compositing is off.
bool compositing_active();

}  // namespace quindra::platform::x11
