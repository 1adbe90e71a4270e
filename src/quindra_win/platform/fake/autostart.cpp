/*
 * Keeps the autostart switch in the shared fake state; a scripted failure throws before the flag
 * is stored, so the earlier setting survives.
 */
#include <stdexcept>

#include "quindra_win/platform/autostart.h"
#include "quindra_win/platform/fake/fake.h"

namespace quindra::platform {
bool autostart_enabled() { return fake::state().autostart.load(); }
void set_autostart(bool on) {
    if (fake::state().autostart_fails) throw std::runtime_error("Could not write fake autostart entry");
    fake::state().autostart = on;
}
std::string autostart_location() { return "fake autostart entry"; }
}  // namespace quindra::platform
