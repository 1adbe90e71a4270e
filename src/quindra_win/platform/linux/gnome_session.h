// GNOME's Wayland session as the Linux desktop dispatch sees it.
#pragma once

namespace quindra::platform::linux_desktop {

// A Wayland session of mutter's: XDG_CURRENT_DESKTOP names GNOME, the
// compositor answers and offers no virtual keyboard of the wlroots kind.
// Looked at once.
bool gnome_wayland();

// Whether the portal's permission to type is granted now.
bool gnome_typing_granted();

}  // namespace quindra::platform::linux_desktop
