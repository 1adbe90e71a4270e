/*
 * Answers questions about the window in front from one scripted object, read under its mutex.
 * Activation is the one call that writes back: it records the window and makes it the focused one,
 * so later focus queries see it. The executable name and the last outside window do not follow and
 * stay as scripted.
 */
#include "quindra_win/platform/foreground.h"

#include "quindra_win/platform/fake/foreground_fake.h"

namespace quindra::platform {

namespace fake {
Foreground& foreground() {
    static Foreground f;
    return f;
}
}  // namespace fake

std::string foreground_executable() {
    auto& f = fake::foreground();
    std::lock_guard lock(f.mutex);
    return f.exe;
}

WindowMark focused_window() {
    auto& f = fake::foreground();
    std::lock_guard lock(f.mutex);
    return f.window;
}

EditKeys foreground_edit_keys() {
    auto& f = fake::foreground();
    std::lock_guard lock(f.mutex);
    return f.edit_keys;
}

bool foreground_above_our_rights() {
    auto& f = fake::foreground();
    std::lock_guard lock(f.mutex);
    return f.above_our_rights;
}

bool window_above_our_rights(WindowMark window) {
    auto& f = fake::foreground();
    std::lock_guard lock(f.mutex);
    return window != 0 && f.above_our_rights_windows.count(window) > 0;
}

void track_outside_windows() {}

WindowMark last_outside_window() {
    auto& f = fake::foreground();
    std::lock_guard lock(f.mutex);
    return f.outside_window;
}

bool window_exists(WindowMark window) {
    auto& f = fake::foreground();
    std::lock_guard lock(f.mutex);
    // Any nonzero mark exists unless listed as gone, so mark 7 needs no setup.
    return window != 0 && f.gone.count(window) == 0;
}

bool activate_window(WindowMark window) {
    auto& f = fake::foreground();
    std::lock_guard lock(f.mutex);
    // A refused activation leaves both the record and the focus unchanged.
    if (window == 0 || f.gone.count(window)) return false;
    f.activated.push_back(window);
    f.window = window;
    return true;
}

}  // namespace quindra::platform
