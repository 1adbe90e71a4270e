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

}  // namespace quindra::platform
