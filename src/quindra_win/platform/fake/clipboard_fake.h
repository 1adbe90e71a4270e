// Scriptable clipboard for unit tests.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "quindra_win/platform/clipboard.h"

namespace quindra::platform::fake {

struct Clipboard {
    std::mutex mutex;
    std::string text;           // what the clipboard holds ("" = no text)
    bool fail_read = false;     // clipboard_get_text throws ClipboardError
    bool fail_write = false;    // clipboard_set_text throws ClipboardError
    int fail_writes_after = -1; // >= 0: writes succeed this many times, then fail
    std::vector<std::string> writes;  // every text written, in order
    int reads = 0;
    int handoffs = 0;
    std::vector<ClipboardFormat> extra;  // formats beside the text ("UTF8_STRING")
    bool changed_by_other = false;       // another program wrote since our last write
    int restores = 0;
    std::string primary;                     // the PRIMARY selection
    std::vector<std::string> primary_writes;
    // The window in front reads a paste this long after it was asked for;
    // negative: the read is never seen (as where the desktop does not tell).
    double paste_read_after = -1;
    int expected_pastes = 0;
};

Clipboard& clipboard();
void reset_clipboard();

}  // namespace quindra::platform::fake
