// Toast notifications: fire-and-forget, from any thread.
#pragma once

#include <chrono>
#include <string>

namespace quindra {

// The application name every toast carries.
inline constexpr const char* NOTIFY_APP_NAME = "Quindra";
// A recording that was digital silence (a muted or wrong microphone): it is
// not sent, and the toast says where to choose another microphone.
inline constexpr const char* NO_SOUND_TITLE = "Microphone gave no sound";
inline constexpr const char* NO_SOUND_TEXT =
    "Nothing was sent: the recording was pure silence. Unmute the microphone or choose another in "
    "Settings \u203a Microphone";
// A recording that could not start, or lost its microphone while it ran.
inline constexpr const char* MIC_UNAVAILABLE_TITLE = "Microphone unavailable";
// The toast of a result that was not pasted because the focus moved to
// another window: the text is on the clipboard and in Recent.
inline constexpr const char* WINDOW_CHANGED_TITLE = "Dictation copied \u2014 the window changed";
// The toast of a result not pasted because the window it was meant for runs
// with more rights than Quindra (an administrator's window): Windows would
// drop the keys. A balloon's title holds 63 characters, so the sentence is
// split between title and text.
inline constexpr const char* ELEVATED_WINDOW_TITLE = "Quindra can't type into an administrator window";
inline constexpr const char* ELEVATED_WINDOW_TEXT = "\u2014 the text is on the clipboard";
// How long one toast may take before it counts as failed.
inline constexpr std::chrono::milliseconds NOTIFY_TIMEOUT{2000};

// Shows a toast with `title` and `message` exactly as given. Returns at once:
// the toast is handed to a background thread, which shows the toasts one
// after another in the order they were asked for. A failure (no
// notification service, an error reply, a time-out) is logged as
// "[Notify] Failed: {e}" and never reaches the caller.
void notify(const std::string& title, const std::string& message);

// Waits until every toast asked for so far has been shown or has failed.
// Returns false when `timeout` passed first. For tests.
bool _wait_for_notifications(std::chrono::milliseconds timeout);

}  // namespace quindra
