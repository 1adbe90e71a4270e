// The fallback sound when a sound file cannot be played.
#pragma once

namespace quindra::platform {
// Rings the desktop's bell (X11 bell, MessageBeep on Windows). Never throws.
void beep();
}  // namespace quindra::platform
