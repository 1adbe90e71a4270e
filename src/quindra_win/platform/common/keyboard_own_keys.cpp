// What the X11 and Wayland keyboards share about the keys we send: every
// hook sees them, and a lone Alt opens no menu there.
#include "quindra_win/platform/keyboard.h"

namespace quindra::platform {

bool own_keys_reported() { return true; }

void mask_alt_release() {}

}  // namespace quindra::platform
