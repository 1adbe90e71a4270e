/*
 * Moves text between this program and the one with the focus, by way of the clipboard and
 * simulated key chords. Copying and pasting both borrow the clipboard: they save its content, put
 * in what they need, release stray modifier keys so the chord arrives alone, send it and then put
 * the saved content back. The other program handles the keys in its own time, so the waits between
 * the steps are part of the method.
 */
#include "quindra_win/utils/paster.h"
#include "quindra_win/utils/trace.h"

#include <chrono>
#include <thread>
#include <vector>

#include "quindra_win/platform/keyboard.h"
#include "quindra_win/utils/hotkey.h"

namespace quindra {

namespace {

void wait_seconds(double s) {
    std::this_thread::sleep_for(std::chrono::duration<double>(s));
}

}  // namespace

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
    ignore_key_ups(held);
    for (const auto& name : held) {
        try {
            platform::send_key_up(name);
        } catch (const platform::UnknownKeyError&) {
        }
    }
}

std::string get_selected_text() {
    std::string saved = get_clipboard_content();
    // An empty clipboard lets the poll below tell a fresh copy from old content. If nothing
    // arrives before the deadline, the result is an empty string.
    set_clipboard_content("");
    wait_seconds(_SETTLE_WAIT);
    release_stray_modifiers();
    wait_seconds(_SETTLE_WAIT);
    platform::send_chord("ctrl+c");
    using clock = std::chrono::steady_clock;
    auto deadline = clock::now() + std::chrono::duration_cast<clock::duration>(
                                       std::chrono::duration<double>(_COPY_DEADLINE));
    std::string text;
    while (clock::now() < deadline) {
        wait_seconds(_POLL_INTERVAL);
        text = get_clipboard_content();
        if (!text.empty()) break;
    }
    set_clipboard_content(saved);
    return text;
}

void paste_text(const std::string& text, bool add_leading_space) {
    std::string saved;
    try {
        saved = get_clipboard_content();
    } catch (...) {
        saved.clear();
    }
    std::string out = text;
    if (add_leading_space && !out.empty() && out[0] != ' ') out.insert(out.begin(), ' ');
    set_clipboard_content(out);
    trace_mark("clipboard_set");
    wait_seconds(_SETTLE_WAIT);
    trace_mark("settle_done");
    release_stray_modifiers();
    platform::send_chord("ctrl+v");
    trace_mark("ctrlv_sent");
    // The target reads the clipboard when it gets round to ctrl+v; restoring sooner could make it
    // paste the old content.
    wait_seconds(_RESTORE_WAIT);
    try {
        set_clipboard_content(saved);
    } catch (...) {
    }
}

void undo() { platform::send_chord("ctrl+z"); }

}  // namespace quindra
