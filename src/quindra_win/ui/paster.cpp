#include "quindra_win/ui/paster.h"
#include "quindra_win/utils/trace.h"

#include <chrono>
#include <optional>
#include <thread>
#include <vector>

#include "quindra_win/platform/clipboard.h"
#include "quindra_win/platform/foreground.h"
#include "quindra_win/platform/keyboard.h"
#include "quindra_win/utils/hotkey.h"
#include "quindra_win/utils/log.h"

namespace quindra {

namespace {

void wait_seconds(double s) {
    std::this_thread::sleep_for(std::chrono::duration<double>(s));
}

// The hotkey listener takes any other key pressed while a hold hotkey is
// down for a shortcut that cancels the recording; our own chords are not
// one: the chord's last key ("c", "v", "z", "insert") is noted first.
// (Where the keyboard hook never reports our own keys, nothing is noted: a
// note there would only hide a key the user typed.)
void send_own_chord(const std::string& chord) {
    if (platform::own_keys_reported()) note_own_key_downs({chord.substr(chord.rfind('+') + 1)});
    platform::send_chord(chord);
}

using Style = platform::EditKeys::Style;

// What a paste or a capture keeps of the clipboard: every format, or the
// text alone when they are too large together (said in the log).
platform::ClipboardContent save_clipboard() {
    platform::ClipboardContent saved = platform::clipboard_save();
    if (saved.text_only)
        log_line("[Clipboard] The clipboard holds " + std::to_string(saved.total_bytes / (1024 * 1024)) +
                 " MB or more, over the " + std::to_string(platform::CLIPBOARD_SAVE_CAP / (1024 * 1024)) +
                 " MB kept across a paste: only its text is put back");
    return saved;
}

// A chord of our own that holds Shift: its Shift key-up must not end a
// command recording.
void send_terminal_chord(const std::string& chord) {
    if (platform::own_keys_reported()) ignore_key_ups({"shift"});
    send_own_chord(chord);
}

}  // namespace

std::string _text_for_paste(const std::string& text, bool into_terminal) {
    size_t n = text.size();
    // Into a terminal the line breaks at the end go (with what else cannot
    // be seen there); no line feed is left at all, so nothing runs.
    auto invisible = [](unsigned char b) { return b < 0x20 || b == 0x7F; };
    if (into_terminal)
        while (n > 0 && invisible(static_cast<unsigned char>(text[n - 1])) && text[n - 1] != '\t') --n;
    std::string out;
    out.reserve(n);
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    for (size_t i = 0; i < n; ++i) {
        const unsigned char b = p[i];
        if (b == 0xC2 && i + 1 < n && p[i + 1] >= 0x80 && p[i + 1] <= 0x9F) {  // U+0080..U+009F
            ++i;
            continue;
        }
        if (b == '\n' || b == '\r') {
            if (!into_terminal) {
                out += static_cast<char>(b);
            } else {
                if (b == '\r' && i + 1 < n && p[i + 1] == '\n') ++i;  // CR LF is one break
                out += ' ';
            }
            continue;
        }
        if (b != '\t' && invisible(b)) continue;
        out += static_cast<char>(b);
    }
    return out;
}

void release_stray_modifiers() {
    std::vector<std::string> held;
    for (const auto& name : _STRAY_MODIFIERS) {
        try {
            if (platform::is_key_pressed(name)) held.push_back(name);
        } catch (const platform::UnknownKeyError&) {
        }
    }
    if (held.empty()) return;
    // Before any release goes out, so the hotkey listener sees it as ours.
    if (platform::own_keys_reported()) ignore_key_ups(held);
    for (const auto& name : held) {
        try {
            platform::send_key_up(name);
        } catch (const platform::UnknownKeyError&) {
        }
    }
}

std::string get_selected_text() {
    const platform::EditKeys keys = platform::foreground_edit_keys();
    if (keys.style == Style::PrimaryTerminal || keys.style == Style::Unseen) {
        // What is selected in xterm or urxvt is the PRIMARY selection; no
        // key copies it, and Ctrl+C would interrupt the running program.
        // (So in a window that cannot be told, which may be a terminal.)
        try {
            return platform::primary_get_text();
        } catch (const platform::ClipboardError&) {
            return "";
        }
    }
    platform::ClipboardContent saved = save_clipboard();
    // The write returns once the clipboard is confirmed ours: no settling
    // time is needed before the copy.
    set_clipboard_content("");
    release_stray_modifiers();
    wait_seconds(_SETTLE_WAIT);
    if (keys.style == Style::Terminal)
        send_terminal_chord("ctrl+shift+c");
    else
        send_own_chord("ctrl+c");
    using clock = std::chrono::steady_clock;
    auto deadline = clock::now() + std::chrono::duration_cast<clock::duration>(
                                       std::chrono::duration<double>(_COPY_DEADLINE));
    std::string text;
    while (clock::now() < deadline) {
        wait_seconds(_POLL_INTERVAL);
        text = get_clipboard_content();
        if (!text.empty()) break;
    }
    // The application took the clipboard for the copy we asked for: what
    // the user had goes back in any case.
    platform::clipboard_put(saved);
    return text;
}

void paste_text(const std::string& text, bool add_leading_space) {
    const platform::EditKeys keys = platform::foreground_edit_keys();
    platform::ClipboardContent saved;
    try {
        saved = save_clipboard();
    } catch (...) {
        saved = {};
    }
    const bool terminal =
        keys.style == Style::Terminal || keys.style == Style::PrimaryTerminal || keys.style == Style::Unseen;
    std::string out = _text_for_paste(text, terminal);
    if (out.empty() && !text.empty()) return;  // nothing but control characters
    if (add_leading_space && !out.empty() && out[0] != ' ') out.insert(out.begin(), ' ');
    set_clipboard_content(out);
    // xterm and urxvt paste PRIMARY: the user's selection there is saved and
    // put back as the clipboard is. A window that cannot be told gets both:
    // Shift+Insert pastes the clipboard in most programs, PRIMARY in some.
    std::optional<platform::ClipboardContent> saved_primary;
    if (keys.style == Style::PrimaryTerminal || keys.style == Style::Unseen) {
        try {
            saved_primary = platform::primary_save();
            platform::primary_set_text(out);
        } catch (const platform::ClipboardError&) {
        }
    }
    trace_mark("clipboard_set");
    // The writes return once the desktop has confirmed that the selection is
    // ours (the old 50 ms settling time stood for that): the paste key may go
    // out at once.
    trace_mark("settle_done");
    release_stray_modifiers();
    const bool from_primary = keys.style == Style::PrimaryTerminal && saved_primary;
    try {
        if (from_primary)
            platform::primary_expect_paste();
        else
            platform::clipboard_expect_paste();
    } catch (const platform::ClipboardError&) {
        // Then the whole restore wait is waited.
    }
    if (keys.style == Style::Terminal)
        send_terminal_chord("ctrl+shift+v");
    else if (keys.style == Style::PrimaryTerminal || keys.style == Style::Unseen)
        send_terminal_chord("shift+insert");
    else
        send_own_chord("ctrl+v");
    trace_mark("ctrlv_sent");
    // The old content goes back once the window in front has read ours, at
    // the latest after the restore wait (where the desktop does not tell).
    const auto restore_wait = std::chrono::milliseconds(static_cast<int>(_RESTORE_WAIT * 1000));
    if (from_primary ? platform::primary_wait_pasted(restore_wait) : platform::clipboard_wait_pasted(restore_wait))
        trace_mark("paste_read");
    // Only over our own text: what another program put on the clipboard
    // meanwhile (the user copied something) stays.
    try {
        if (!platform::clipboard_restore(saved))
            log_line("[Clipboard] The clipboard changed during the paste: its new content stays");
    } catch (...) {
    }
    if (saved_primary) {
        try {
            platform::primary_restore(*saved_primary);
        } catch (...) {
        }
    }
}

void undo() {
    const platform::EditKeys keys = platform::foreground_edit_keys();
    if (keys.style == Style::Unseen) {
        log_line("[Paste] Undo not sent: the window in front cannot be told, and in a terminal Ctrl+Z would "
                 "suspend the program running in it");
        return;
    }
    if (keys.style != Style::Standard) {
        log_line("[Paste] Undo not sent: the window in front is a terminal (" + keys.terminal +
                 "), where Ctrl+Z would suspend the program running in it");
        return;
    }
    send_own_chord("ctrl+z");
}

}  // namespace quindra
