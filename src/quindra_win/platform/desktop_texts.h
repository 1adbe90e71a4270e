// Advice that names the desktop's own settings, in the words of the desktop
// Quindra runs on.
#pragma once

namespace quindra::platform {

// The message of the first-run "Microphone Setup" box: how to choose, unmute
// and turn up the microphone with this desktop's sound settings.
const char* microphone_setup_text();

}  // namespace quindra::platform
