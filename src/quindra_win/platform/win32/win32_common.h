// Small helpers shared by the Win32 backend: UTF-8 <-> UTF-16 and readable
// error texts.
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <string>

namespace quindra::platform::win32 {

// Invalid UTF-8 becomes U+FFFD.
std::wstring widen(const std::string& utf8);
// Unpaired surrogates become U+FFFD.
std::string narrow(const wchar_t* text, size_t length);
inline std::string narrow(const std::wstring& text) { return narrow(text.data(), text.size()); }

// Puts `window` in front, past the foreground lock where it can: a plain
// SetForegroundWindow first, then with our thread sharing the input state of
// the window in front for the call. True when it is in front.
bool bring_forward(HWND window);

// Notes the window in front as the last one the user worked in, unless it is
// ours or the shell's (for last_outside_window: the keyboard hook calls it
// for each key pressed, where the system's foreground events do not come).
void note_window_in_front();

// "what (error N: system text)" for the given error code.
std::string error_text(const std::string& what, DWORD code = GetLastError());

}  // namespace quindra::platform::win32
