// Desktop notifications ("toasts").
#pragma once

#include <chrono>
#include <string>

namespace quindra::platform {

// Shows one notification with the given application name, title and message.
// The message is shown exactly as given: where the notification service reads
// markup in the body, the text is escaped first. Blocks until the
// notification service has answered or `timeout` has passed; throws
// std::runtime_error with a readable message on any failure (no service, an
// error reply, a time-out). Callable from any thread; the X11 backend needs a
// Qt application object to exist.
void show_toast(const std::string& app_name, const std::string& title, const std::string& message,
                std::chrono::milliseconds timeout);

// Every later toast carries Quindra's icon from this assets folder, in the
// form the notification service reads (quindra_64.png on X11, quindra.ico on
// Windows). An empty path or a missing file leaves the service's default
// icon. Any thread.
void set_toast_icon(const std::string& assets_dir);

}  // namespace quindra::platform
