// Desktop notifications ("toasts").
#pragma once

#include <chrono>
#include <string>

namespace quindra::platform {

// Shows one notification with the given application name, title and message.
// Blocks until the notification service has answered or `timeout` has
// passed; throws std::runtime_error with a readable message on any failure
// (no service, an error reply, a time-out). Callable from any thread; the
// X11 backend needs a Qt application object to exist.
void show_toast(const std::string& app_name, const std::string& title, const std::string& message,
                std::chrono::milliseconds timeout);

}  // namespace quindra::platform
