// The desktop clipboard, as text.
//
// On X11 the CLIPBOARD selection is served from a thread of its own with its
// own display connection, so other programs can read what we wrote while the
// writing thread sleeps. All functions may be called from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <stdexcept>
#include <string>
#include <vector>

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
// clipboard without any content. On Windows the write is marked as one that
// clipboard history (Win+V), the cloud clipboard and clipboard monitors leave
// out. Throws ClipboardError on failure. Returns
// once the desktop has confirmed that the clipboard is ours (X11: the
// server names our window its owner; Windows: SetClipboardData has
// returned; Wayland: the compositor has taken our data-control source), so
// a paste asked for right after it gets the new text.
void clipboard_set_text(const std::string& text);

// For the end of a paste: call clipboard_expect_paste() just before the
// paste key goes to the window in front; clipboard_wait_pasted() then waits
// until that window's program has been given our content, at most `limit`,
// and says whether it saw that. X11 tells it (our selection was asked of a
// window of that program and answered; a clipboard manager's read does not
// count); where the desktop does not tell, it waits the whole `limit` and
// returns false. The PRIMARY pair does the same for a paste from PRIMARY.
void clipboard_expect_paste();
bool clipboard_wait_pasted(std::chrono::milliseconds limit);
void primary_expect_paste();
bool primary_wait_pasted(std::chrono::milliseconds limit);

// One format of the clipboard's content, as its owner gave it.
struct ClipboardFormat {
    // X11: the target ("image/png", "text/html", "UTF8_STRING"); Windows: the
    // registered format's name, or "#N" for a predefined format number N.
    std::string name;
    // X11: the type the owner answered with and its element size (8, 16 or
    // 32; 32-bit elements are kept as Xlib hands them, one `long` each).
    // Windows: empty and 8.
    std::string type;
    int bits = 8;
    std::string data;
};

// Everything a clipboard held: each format the owner offered (an empty list:
// nothing). `text_only`: the formats together were larger than the cap of
// the save, so only the text was kept; `total_bytes` is then what the owner
// offered, as far as the save got, else what was kept.
struct ClipboardContent {
    std::vector<ClipboardFormat> formats;
    bool text_only = false;
    std::size_t total_bytes = 0;
    bool empty() const { return formats.empty(); }
};

// Above this, a save keeps the text alone.
inline constexpr std::size_t CLIPBOARD_SAVE_CAP = 64u * 1024 * 1024;

// Saves every format the clipboard holds (its text included), up to
// `cap_bytes` in all. Throws ClipboardError when the clipboard cannot be
// reached or its owner does not answer.
ClipboardContent clipboard_save(std::size_t cap_bytes = CLIPBOARD_SAVE_CAP);

// Makes `content` the clipboard's, every format of it; an empty content
// leaves the clipboard without content. On Windows marked as clipboard_set_text
// marks its text. Throws ClipboardError on failure.
void clipboard_put(const ClipboardContent& content);

// Puts saved content back after a write of our own, unless another program
// has changed the clipboard since that write (the user copied something
// meanwhile): then theirs stays, and the result is false. Throws
// ClipboardError when the write fails.
bool clipboard_restore(const ClipboardContent& saved);

// The same three for the PRIMARY selection; on Windows the save gives an
// empty content and the writes do nothing.
ClipboardContent primary_save(std::size_t cap_bytes = CLIPBOARD_SAVE_CAP);
void primary_put(const ClipboardContent& content);
bool primary_restore(const ClipboardContent& saved);

// The PRIMARY selection (X11's selected text), as text, with the same rules;
// served like the clipboard. Windows has none: the read gives the empty text
// and the write does nothing.
std::string primary_get_text();
void primary_set_text(const std::string& text);

// Call once before the process ends: when we own the clipboard and a
// clipboard manager runs, hands it our content, every format (X11's
// CLIPBOARD_MANAGER / SAVE_TARGETS), so it outlives the process. Waits at most `timeout_ms`. Returns true when a
// manager took the content. Never throws.
bool clipboard_handoff(int timeout_ms = 2000);

}  // namespace quindra::platform
