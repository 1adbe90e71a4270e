// What the Win32 keyboard offers beyond platform/keyboard.h.
#pragma once

#include "quindra_win/platform/keyboard.h"

namespace quindra::platform::win32 {

// Makes every hook check now that Windows still calls it (the self-test key
// the hooks also send after a resume, a session unlock or unseen input), and
// install itself again, with a line in the log, when it does not.
void check_keyboard_hooks();

// Takes the hook away from Windows as Windows does to a hook that answers too
// slowly, without telling the hook's own bookkeeping. For the Win32 checks.
void drop_keyboard_hook_for_check(HookHandle hook);

}  // namespace quindra::platform::win32
