// This desktop hears its hotkey through the keyboard hook: it offers no
// shortcuts of its own for it.
#include "quindra_win/platform/desktop_shortcuts.h"

namespace quindra::platform {

DesktopShortcuts bind_desktop_shortcuts(const std::vector<DesktopShortcut>&,
                                        std::function<void(const std::string&, bool)>,
                                        std::function<void(const std::vector<DesktopBinding>&)>) {
    return {};
}

}  // namespace quindra::platform
