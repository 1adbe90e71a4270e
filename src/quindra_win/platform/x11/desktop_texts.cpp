/*
 * Supplies the fixed English help text that leads a user through enabling the microphone in the
 * desktop's Sound settings or pavucontrol, then checking it against the level meter.
 */
#include "quindra_win/platform/desktop_texts.h"

namespace quindra::platform {

const char* microphone_setup_text() {
    return "Make sure your microphone is enabled:\n\n"
           "1. Open your desktop's Sound settings (or run pavucontrol)\n"
           "2. Go to Input (Input Devices in pavucontrol)\n"
           "3. Select your microphone as the input device\n"
           "4. Make sure it is NOT muted\n"
           "5. Set the input level to 80-100%\n\n"
           "Speak and watch the level meter move:\n"
           "if it stays still, pick another input source.";
}

}  // namespace quindra::platform
