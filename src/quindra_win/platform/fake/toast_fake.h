// Scripting of the fake toast seam: every call is recorded; a test can make
// the next calls fail with a message or take a while.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace quindra::platform::fake {

struct ToastCall {
    std::string app_name;
    std::string title;
    std::string message;
    std::chrono::milliseconds timeout;
};

// Calls made so far, in order.
std::vector<ToastCall> toast_calls();
// The last path given to set_toast_icon.
std::string toast_icon();
// Forgets the calls and the scripted behaviour.
void reset_toasts();
// While set, show_toast throws std::runtime_error with this message.
void set_toast_failure(std::optional<std::string> message);
// Each call sleeps this long before it returns (or throws).
void set_toast_delay(std::chrono::milliseconds delay);

}  // namespace quindra::platform::fake
