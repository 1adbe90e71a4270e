// The texts that tell how to record with the hotkey: hold a modifier key,
// press a function key once to start and again to stop.
#include <gtest/gtest.h>

#include "quindra_win/ui/tray.h"

namespace quindra {
namespace {

TEST(HotkeyTexts, HoldKeysAndToggleKeys) {
    struct Case { const char* hotkey; const char* how; const char* welcome_steps; const char* all_set; };
    const Case cases[] = {
        {"ctrl_r", "Hold Right Ctrl", "1. Hold Right Ctrl and speak\n2. Release to paste the transcription",
         "Hold Right Ctrl and speak to transcribe."},
        {"alt_r", "Hold Right Alt", "1. Hold Right Alt and speak\n2. Release to paste the transcription",
         "Hold Right Alt and speak to transcribe."},
        {"f6", "Press F6 to start, again to stop",
         "1. Press F6 to start, again to stop\n2. The transcription is pasted when you stop",
         "Press F6 to start, again to stop, and speak to transcribe."},
        {"f9", "Press f9 to start, again to stop",
         "1. Press f9 to start, again to stop\n2. The transcription is pasted when you stop",
         "Press f9 to start, again to stop, and speak to transcribe."},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(_hotkey_how_to(c.hotkey), c.how);
        EXPECT_EQ(_welcome_text(c.hotkey), std::string("Turn your voice into text instantly.\n\nHere's how it works:\n") +
                                               c.welcome_steps + "\n\nLet's get you set up.");
        EXPECT_EQ(_all_set_text(c.hotkey), c.all_set);
    }
}

}  // namespace
}  // namespace quindra
