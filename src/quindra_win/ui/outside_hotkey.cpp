// The recording hotkey driven from outside the program: a desktop's own key
// binding runs `quindra --hotkey press|release|toggle`, and the running
// instance gets each as one queued event, handled here on the UI thread in
// the order they came, after whatever was queued before them.
#include <string>

#include "quindra_win/ui/tray.h"
#include "quindra_win/utils/hotkey.h"
#include "quindra_win/utils/log.h"

namespace quindra {

void QuindraApp::hotkey_from_outside(OutsideHotkey verb, bool command) {
    switch (verb) {
        case OutsideHotkey::Press: post(std::string(command ? "outside_press_command" : "outside_press")); break;
        case OutsideHotkey::Release: post(std::string("outside_release")); break;
        case OutsideHotkey::Toggle: post(std::string(command ? "outside_toggle_command" : "outside_toggle")); break;
    }
}

void QuindraApp::stop_current_recording() {
    if (rec_.command_mode)
        _stop_command_recording();
    else if (rec_.friendly_mode)
        _stop_friendly_recording();
    else
        _stop_recording();
}

void QuindraApp::_on_outside_hotkey(OutsideHotkey verb, bool command) {
    const HotkeyTime now = _hotkey_now();
    const bool held = rec_.outside_held;
    rec_.outside_held = false;
    if (verb == OutsideHotkey::Release) {
        // A release ends whatever records, as the key's release would; one
        // that follows its own press within the hold time was a tap.
        if (!rec_.active.load()) return;
        if (held && now - rec_.outside_press_ns < MIN_HOLD_NS) {
            log_line("[Hotkey] Recording cancelled: released after " +
                     std::to_string((now - rec_.outside_press_ns) / 1'000'000) + " ms");
            _cancel_recording();
            return;
        }
        log_line(rec_.command_mode ? "[Hotkey] Command mode recording stopped" : "[Hotkey] Recording stopped");
        stop_current_recording();
        return;
    }
    // A press or toggle while a recording runs ends it: a press whose release
    // never came (the desktop swallowed it in a shortcut) is ended this way.
    if (rec_.active.load()) {
        log_line(rec_.command_mode ? "[Hotkey] Command mode recording stopped" : "[Hotkey] Recording stopped");
        stop_current_recording();
        return;
    }
    if (command)
        _start_command_recording();
    else
        _start_recording();
    if (!rec_.active.load()) return;  // refused (no API key, no selection)
    log_line(command ? "[Hotkey] Command mode recording started" : "[Hotkey] Recording started");
    rec_.outside_held = verb == OutsideHotkey::Press;
    rec_.outside_press_ns = now;
}

}  // namespace quindra
