/*
 * Stands in for the system clipboard and the PRIMARY selection with one in-memory object that
 * tests script and inspect. Text lives in its own field and other formats in a list beside it;
 * saving joins them into one content object and putting splits them again. Every access takes the
 * object's mutex, which is not recursive, so a function must release it before calling another one
 * here. Scripted failures throw before anything is stored or recorded.
 */
#include "quindra_win/platform/clipboard.h"

#include <thread>

#include "quindra_win/platform/fake/clipboard_fake.h"

namespace quindra::platform {

namespace fake {
Clipboard& clipboard() {
    static Clipboard c;
    return c;
}
void reset_clipboard() {
    Clipboard& c = clipboard();
    std::lock_guard lock(c.mutex);
    c.text.clear();
    c.fail_read = c.fail_write = false;
    // Minus one switches the countdown off; zero would make the very next write fail.
    c.fail_writes_after = -1;
    c.writes.clear();
    c.reads = 0;
    c.handoffs = 0;
    c.changed_by_other = false;
    c.extra.clear();
    c.restores = 0;
    c.paste_read_after = -1;
    c.expected_pastes = 0;
    c.primary.clear();
    c.primary_writes.clear();
}
}  // namespace fake

std::string clipboard_get_text() {
    auto& c = fake::clipboard();
    std::lock_guard lock(c.mutex);
    ++c.reads;
    if (c.fail_read) throw ClipboardError("fake: clipboard cannot be read");
    return c.text;
}

void clipboard_set_text(const std::string& text) {
    auto& c = fake::clipboard();
    std::lock_guard lock(c.mutex);
    if (c.fail_write) throw ClipboardError("fake: clipboard cannot be written");
    // With a count of 2, two writes pass and lower it to 0, and from then on each write throws
    // until the script changes.
    if (c.fail_writes_after == 0) throw ClipboardError("fake: clipboard cannot be written");
    if (c.fail_writes_after > 0) --c.fail_writes_after;
    c.writes.push_back(text);
    c.text = text;
    c.extra.clear();
    c.changed_by_other = false;
}

namespace {
ClipboardContent fake_content(const std::string& text, const std::vector<ClipboardFormat>& extra) {
    ClipboardContent out;
    // Empty text adds no format, so an empty clipboard saves as a content object with no formats
    // and zero bytes.
    if (!text.empty()) out.formats.push_back({"UTF8_STRING", "UTF8_STRING", 8, text});
    out.formats.insert(out.formats.end(), extra.begin(), extra.end());
    for (const auto& f : out.formats) out.total_bytes += f.data.size();
    return out;
}
std::string text_of(const ClipboardContent& c) {
    for (const auto& f : c.formats)
        if (f.name == "UTF8_STRING") return f.data;
    return "";
}
}  // namespace

// The size limit is ignored: the whole content is returned.
ClipboardContent clipboard_save(std::size_t) {
    auto& c = fake::clipboard();
    std::lock_guard lock(c.mutex);
    ++c.reads;
    if (c.fail_read) throw ClipboardError("fake: clipboard cannot be read");
    return fake_content(c.text, c.extra);
}

void clipboard_put(const ClipboardContent& content) {
    auto& c = fake::clipboard();
    std::lock_guard lock(c.mutex);
    if (c.fail_write || c.fail_writes_after == 0) throw ClipboardError("fake: clipboard cannot be written");
    if (c.fail_writes_after > 0) --c.fail_writes_after;
    // Content without a UTF8_STRING format sets the text to empty, and that empty string is still
    // recorded as a write.
    c.text = text_of(content);
    c.writes.push_back(c.text);
    c.extra.clear();
    for (const auto& f : content.formats)
        if (f.name != "UTF8_STRING") c.extra.push_back(f);
    c.changed_by_other = false;
}

bool clipboard_restore(const ClipboardContent& saved) {
    {
        auto& c = fake::clipboard();
        std::lock_guard lock(c.mutex);
        ++c.restores;
        // A change by another program wins: the restore is counted but nothing is written.
        if (c.changed_by_other) return false;
    }
    // The lock's scope has ended by now, because clipboard_put takes the same mutex. The put also
    // counts as a write, so it may throw or use up one of the allowed writes.
    clipboard_put(saved);
    return true;
}

ClipboardContent primary_save(std::size_t) {
    auto& c = fake::clipboard();
    std::lock_guard lock(c.mutex);
    return fake_content(c.primary, {});
}

void primary_put(const ClipboardContent& content) {
    auto& c = fake::clipboard();
    std::lock_guard lock(c.mutex);
    c.primary = text_of(content);
    c.primary_writes.push_back(c.primary);
}

bool primary_restore(const ClipboardContent& saved) {
    primary_put(saved);
    return true;
}

std::string primary_get_text() {
    auto& c = fake::clipboard();
    std::lock_guard lock(c.mutex);
    return c.primary;
}

void primary_set_text(const std::string& text) {
    auto& c = fake::clipboard();
    std::lock_guard lock(c.mutex);
    c.primary_writes.push_back(text);
    c.primary = text;
}

void clipboard_expect_paste() {
    auto& c = fake::clipboard();
    std::lock_guard lock(c.mutex);
    ++c.expected_pastes;
}

bool clipboard_wait_pasted(std::chrono::milliseconds limit) {
    double after = 0;
    {
        auto& c = fake::clipboard();
        std::lock_guard lock(c.mutex);
        after = c.paste_read_after;
    }
    const std::chrono::duration<double> read_at(after);
    // The comparison is strict. With a scripted 0.05 seconds and a limit of 200 ms this sleeps 50
    // ms and reports the paste; at 0.2 seconds, or any negative value, it sleeps the full limit
    // and returns false.
    if (after >= 0 && read_at < limit) {
        std::this_thread::sleep_for(read_at);
        return true;
    }
    std::this_thread::sleep_for(limit);
    return false;
}

// PRIMARY shares the clipboard's paste counter and scripted delay.
void primary_expect_paste() { clipboard_expect_paste(); }
bool primary_wait_pasted(std::chrono::milliseconds limit) { return clipboard_wait_pasted(limit); }

bool clipboard_handoff(int) {
    auto& c = fake::clipboard();
    std::lock_guard lock(c.mutex);
    ++c.handoffs;
    return false;
}

}  // namespace quindra::platform
