// The desktop's own shortcuts on Linux: KWin's Wayland session offers them
// through the desktop portal's GlobalShortcuts (press and release). X11
// sessions hear the hotkey through the key hook instead.
#include "quindra_win/platform/desktop_shortcuts.h"

#include <cstdlib>

#include "quindra_win/platform/wayland/kde.h"
#include "quindra_win/platform/wayland/wayland.h"

namespace quindra::platform {

namespace {
// Binds shortcuts through the portal and reports which triggers they got, but only in a session
// that passes kwin_wayland_session(). The result tells the outcomes apart: offered false means the
// portal was not asked, offered with a problem means the bind failed, and otherwise bound holds
// the triggers. on_key goes to the portal call as it is, while on_changed is wrapped so that the
// caller sees DesktopBinding values only.
bool kwin_wayland_session() {
    const char* w = std::getenv("WAYLAND_DISPLAY");
    return w && *w && wayland::connected() && wayland::kwin_seen();
}
}  // namespace

DesktopShortcuts bind_desktop_shortcuts(
    const std::vector<DesktopShortcut>& shortcuts,
    std::function<void(const std::string&, bool)> on_key,
    std::function<void(const std::vector<DesktopBinding>&)> on_changed) {
    DesktopShortcuts out;
    try {
        if (!kwin_wayland_session()) return out;
        // Set before the portal is asked, so a failed bind or an exception below still returns
        // offered as true.
        out.offered = true;
        std::vector<wayland::PortalShortcut> asked;
        for (const auto& s : shortcuts) asked.push_back({s.id, s.description, s.preferred_trigger});
        auto convert = [](const std::vector<wayland::PortalBinding>& b) {
            std::vector<DesktopBinding> v;
            for (const auto& x : b) v.push_back({x.id, x.trigger});
            return v;
        };
        std::string problem;
        auto bound = wayland::portal_bind_shortcuts(
            asked, std::move(on_key),
            [convert,
             on_changed = std::move(on_changed)](const std::vector<wayland::PortalBinding>& b) {
                if (on_changed) on_changed(convert(b));
            },
            10000, &problem);
        if (!bound) {
            out.problem = problem;
            return out;
        }
        out.bound = convert(*bound);
    } catch (const std::exception& e) {
        out.problem = e.what();
    }
    return out;
}

}  // namespace quindra::platform
