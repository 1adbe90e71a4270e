// The start-up steps between the model check and the controller.
#pragma once

#include <future>
#include <memory>
#include <optional>
#include <string>

#include "quindra_win/config.h"
#include "quindra_win/platform/instance.h"
#include "quindra_win/ui/tray.h"

namespace quindra {

struct StartupParts {
    SileroVAD* vad = nullptr;                 // lives for the process
    std::optional<std::string> groq_key;
    std::string hotkey_text;                  // as stored, not lower-cased
    std::string hotkey_warning;               // the stored hotkey was refused: why, for a toast
    std::shared_ptr<HotkeyListener> listener;
    ListenerFactory create_listener;
};

// Starts building the detector (step 4) on a thread of its own, so that the
// model loads while the Qt application object is made.
std::future<SileroVAD*> start_loading_detector(const Config& cfg);
// Waits for the detector (rethrowing what its loading raised), then loads
// the stored key (step 5).
StartupParts load_detector_and_key(std::future<SileroVAD*> detector);
// The listener factory bound to the controller reference, and the first
// listener for the stored hotkey (steps 7-8).
void build_first_listener(StartupParts& parts);
// Logs "Starting hotkey listener: {hotkey}" and starts it (step 11).
void start_hotkey_listener(const StartupParts& parts);
// The listener factory: a listener (not started) for `hotkey`, or for the
// stored preference when it is absent or empty, bound to the controller.
std::shared_ptr<HotkeyListener> create_listener(std::optional<std::string> hotkey);
// What a later start is told while this instance runs: the title of its
// toast, and the line "Quindra is already running. Hold Right Ctrl to
// dictate." (the toast's title and message), for the stored hotkey.
inline constexpr const char* ALREADY_RUNNING_TITLE = "Quindra is already running";
// The toast that tells what this desktop session lets Quindra do.
inline constexpr const char* SESSION_WARNING_TITLE = "Quindra on Wayland";
std::string _dictation_hint(const std::string& hotkey);
std::string _already_running_line(const std::string& hotkey);
// The running instance's answer to a later start ("show": the toast, and
// the line above) or to a control command of the command line ("hotkey
// press", "quit", ...: "ok", the request handed to the controller).
platform::LaterStartAnswer answer_later_start(const std::string& request);
// The line a desktop without a tray host gets once at start-up.
std::string _no_tray_line(const std::string& hotkey);
// Last work after the main loop has ended.
void at_exit_handoff();

}  // namespace quindra
