// Parts of construction that the other subsystems join.
#include "quindra_win/ui/tray.h"

namespace quindra {

std::string QuindraApp::current_hotkey() const { return "ctrl_r"; }
void QuindraApp::add_delivery_routes(EventRoutes&) {}
void QuindraApp::load_snippet_list() {}
void QuindraApp::build_recorder() {}
void QuindraApp::build_overlay() {}
void QuindraApp::arm_onboarding() {}
void QuindraApp::start_watchdog() {}
void QuindraApp::_start_recording() {}
void QuindraApp::_stop_recording() {}
void QuindraApp::_start_command_recording() {}
void QuindraApp::_stop_command_recording() {}
void QuindraApp::_start_friendly_recording() {}
void QuindraApp::_stop_friendly_recording() {}

}  // namespace quindra
