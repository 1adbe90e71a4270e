// X11 and Wayland clients all act with the same rights on the desktop: no
// window refuses another client's synthetic keys for its owner's rights.
#include "quindra_win/platform/foreground.h"

namespace quindra::platform {

bool foreground_above_our_rights() { return false; }
bool window_above_our_rights(WindowMark) { return false; }

}  // namespace quindra::platform
