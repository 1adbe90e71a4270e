#include "quindra_win/platform/clipboard.h"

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
    c.fail_writes_after = -1;
    c.writes.clear();
    c.reads = 0;
    c.handoffs = 0;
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
    if (c.fail_writes_after == 0) throw ClipboardError("fake: clipboard cannot be written");
    if (c.fail_writes_after > 0) --c.fail_writes_after;
    c.writes.push_back(text);
    c.text = text;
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

bool clipboard_handoff(int) {
    auto& c = fake::clipboard();
    std::lock_guard lock(c.mutex);
    ++c.handoffs;
    return false;
}

}  // namespace quindra::platform
