/*
 * Gives one fixed set of microphone steps; the text is a string literal, so the pointer stays
 * valid and must not be freed.
 */
#include "quindra_win/platform/desktop_texts.h"

namespace quindra::platform {

const char* microphone_setup_text() {
    return "Make sure your microphone is enabled:\n\n1. Right-click the speaker icon in the taskbar\n"
           "2. Click Sound settings\n3. Under Input, select your microphone\n4. Make sure it is NOT muted\n"
           "5. Set the volume to 80-100%\n\nAlso check: Settings > Privacy > Microphone\n"
           "Make sure microphone access is turned On.";
}

}  // namespace quindra::platform
