/*
 * Sounds the system's default beep.
 */
#include "quindra_win/platform/beep.h"

#include "quindra_win/platform/win32/win32_common.h"

namespace quindra::platform {
// Returns before the sound ends; failure is ignored.
void beep() { MessageBeep(MB_OK); }
}  // namespace quindra::platform
