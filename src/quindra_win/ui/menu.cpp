// The tray menu: its tree, built whole from live state, and its handlers.
#include "quindra_win/ui/tray.h"

namespace quindra {

std::vector<MenuItem> QuindraApp::_build_menu() {
    std::vector<MenuItem> m;
    m.push_back(MenuItem::action(recording_text(), [this] { _on_toggle_recording(); }));
    m.push_back(MenuItem::separator());
    m.push_back(MenuItem::action("Quit", [this] { _on_quit(); }));
    return m;
}

}  // namespace quindra
