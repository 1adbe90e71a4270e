// Clipboard text, read and written in one step each.
#pragma once

#include <string>

namespace quindra {

// The clipboard's text, or "" when it holds none. Failures are thrown
// (platform::ClipboardError).
std::string get_clipboard_content();

// Replaces the clipboard's content; "" leaves it empty. Failures are thrown.
void set_clipboard_content(const std::string& text);

}  // namespace quindra
