// The desktop clipboard, as text.
//
// On X11 the CLIPBOARD selection is served from a thread of its own with its
// own display connection, so other programs can read what we wrote while the
// writing thread sleeps. All functions may be called from any thread.
#pragma once

#include <stdexcept>
#include <string>

namespace quindra::platform {

class ClipboardError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The clipboard's text; the empty text when it holds no text. Throws
// ClipboardError when the clipboard cannot be reached or its owner does not
// answer in time.
std::string clipboard_get_text();

// Replaces the clipboard's content with `text`; the empty text leaves the
// clipboard without any content. Throws ClipboardError on failure.
void clipboard_set_text(const std::string& text);

// The PRIMARY selection (X11's selected text), as text, with the same rules;
// served like the clipboard. Windows has none: the read gives the empty text
// and the write does nothing.
std::string primary_get_text();
void primary_set_text(const std::string& text);

// Call once before the process ends: when we own the clipboard and a
// clipboard manager runs, hands it our content (SAVE_TARGETS) so the text
// outlives the process. Waits at most `timeout_ms`. Returns true when a
// manager took the content. Never throws.
bool clipboard_handoff(int timeout_ms = 2000);

}  // namespace quindra::platform
