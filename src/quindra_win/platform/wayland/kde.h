// KWin's pieces of the Wayland backend: fake input for keys, Plasma's
// window management for the window in front, and the desktop portal's
// global shortcuts for the hotkey (press and release).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "quindra_win/platform/wayland/wayland.h"

namespace quindra::platform::wayland {

class Connection;
void init_kde_windows(Connection& c);

// Whether the compositor showed a global that only KWin offers.
bool kwin_seen();

// org_kde_kwin_fake_input, granted and authenticated.
bool fake_input_ready();
// As platform::send_chord / send_key_up, through fake input.
void fake_input_chord(const std::string& chord);
void fake_input_key_up(const std::string& name);

// What KWin withholds, in the user's words; empty when it grants every piece.
// (The hotkey is told by the shortcuts' registration, not here.)
std::string kwin_session_warning(const Pieces& p);

// The active window of Plasma's window management; nullopt without it.
std::optional<Focused> kde_focused_window();

// ---- the GlobalShortcuts portal ---------------------------------------------------
struct PortalShortcut {
    std::string id;
    std::string description;
    std::string preferred_trigger;  // as the portal writes keys: "F9", "CTRL+F9"
};
struct PortalBinding {
    std::string id;
    std::string trigger;  // the desktop's own words for the bound key(s); empty when none is bound
};
// Opens a GlobalShortcuts session on the session bus with these shortcuts.
// `activated(id, pressed)` is called on a thread of the portal's own for
// every press and release; `changed` whenever the user binds other keys.
// Returns what the desktop bound, or nullopt (and the reason in `problem`)
// when there is no such portal or it refused. Waits at most `timeout_ms`.
std::optional<std::vector<PortalBinding>> portal_bind_shortcuts(
    const std::vector<PortalShortcut>& shortcuts,
    std::function<void(const std::string&, bool)> activated,
    std::function<void(const std::vector<PortalBinding>&)> changed, int timeout_ms,
    std::string* problem);

}  // namespace quindra::platform::wayland
