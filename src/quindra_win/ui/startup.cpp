/*
 * Loads the voice detector and the key, sets up the hotkey listener, and answers requests from
 * later starts of the program. Data moves through StartupParts: the detector future is redeemed
 * first, then the listener is built into the same struct, and only then can it be started. The
 * hotkey callbacks and the request handler share no state with these steps; they reach the
 * controller through controller_ref(), which is null until it is published.
 */
#include "quindra_win/ui/startup.h"

#include "quindra_win/api/auth.h"
#include "quindra_win/audio/vad.h"
#include "quindra_win/command_line.h"
#include "quindra_win/platform/clipboard.h"
#include "quindra_win/platform/desktop_guidance.h"
#include "quindra_win/preferences.h"
#include "quindra_win/ui/notifications.h"
#include "quindra_win/utils/hotkey.h"
#include "quindra_win/utils/log.h"
#include "quindra_win/utils/text_rules.h"
#include "quindra_win/utils/trace.h"
#include "quindra_win/utils/workers.h"
#include "quindra_win/platform/guard.h"

namespace quindra {

std::future<SileroVAD*> start_loading_detector(const Config& cfg) {
    // Path and threshold are captured by value, so the thread does not depend on cfg staying
    // alive. A future from std::async blocks in its destructor, so dropping it unused still waits
    // for the load.
    return std::async(std::launch::async, [path = cfg.VAD_MODEL_PATH.string(), threshold = cfg.VAD_THRESHOLD] {
        return new SileroVAD(path, threshold);
    });
}

StartupParts load_detector_and_key(std::future<SileroVAD*> detector) {
    StartupParts parts;
    // get() can be called once and rethrows a failed load, in which case no unload is queued and
    // no key is read.
    parts.vad = detector.get();
    // The model loads (checked by the constructor); ONNX Runtime is let go
    // on a worker, while start-up goes on (a recording that starts first
    // keeps it), and is loaded again when a recording starts.
    SileroVAD* vad = parts.vad;
    // The worker may run after this function has returned, so it captures the pointer itself and
    // not a reference to parts.
    run_on_worker([vad] { guarded("detector unload", [vad] { vad->unload(); }); });
    clear_legacy_credentials();
    parts.groq_key = load_groq_key();
    if (parts.groq_key && !parts.groq_key->empty())
        log_line("Loaded Groq API key from credentials");
    else
        log_line("No Groq API key found -- user will be prompted to set one");
    return parts;
}

namespace {
// The four hotkey callbacks: each posts to the controller once it exists.
void on_key_press() {
    // A press before the controller is published is dropped, not kept for later.
    if (auto* c = controller_ref()) c->start_recording();
}
void on_key_release() {
    trace_mark("hotkey_release");
    if (auto* c = controller_ref()) c->stop_recording();
}
void on_command_press() {
    if (auto* c = controller_ref()) c->start_command_recording();
}
void on_command_release() {
    if (auto* c = controller_ref()) c->stop_command_recording();
}
void on_cancel() {
    if (auto* c = controller_ref()) c->cancel_recording();
}
}  // namespace

std::shared_ptr<HotkeyListener> create_listener(std::optional<std::string> hotkey) {
    // An optional that holds an empty string counts as absent, so both fall back to the stored
    // hotkey.
    std::string h = (hotkey && !hotkey->empty()) ? *hotkey : get_hotkey();
    return std::make_shared<HotkeyListener>(unicode_lower(h), on_key_press, on_key_release,
                                            on_command_press, on_command_release, on_cancel);
}

void build_first_listener(StartupParts& parts) {
    parts.create_listener = create_listener;
    parts.hotkey_text = get_hotkey();
    if (auto refused = refused_stored_hotkey()) {
        parts.hotkey_warning = "The stored hotkey '" + *refused + "' is not one of the choices; using " +
                               _hotkey_label(parts.hotkey_text) + " instead";
        log_line("[Hotkey] " + parts.hotkey_warning);
    }
    // hotkey_text keeps its stored spelling for display and logs; create_listener lower-cases its
    // own copy.
    parts.listener = create_listener(parts.hotkey_text);
}

void start_hotkey_listener(const StartupParts& parts) {
    log_line("Starting hotkey listener: " + parts.hotkey_text);
    parts.listener->start();
}

std::string _dictation_hint(const std::string& hotkey) {
    // Lower-casing comes first because the comparisons and the label lookup are case-sensitive:
    // "CTRL_R" gives "Hold Right Ctrl to dictate.", "F8" gives "Press F8 to dictate."
    const std::string key = unicode_lower(hotkey);
    // The function keys start and stop a recording with one press each.
    const bool hold = key == "ctrl_r" || key == "alt_r";
    return (hold ? "Hold " : "Press ") + _hotkey_label(key) + " to dictate.";
}

std::string _already_running_line(const std::string& hotkey) {
    return std::string(ALREADY_RUNNING_TITLE) + ". " + _dictation_hint(hotkey);
}

std::string _no_tray_line(const std::string& hotkey) {
    std::string line = "This desktop shows no tray icons, so Quindra has no menu here. " + _dictation_hint(hotkey) +
                       " End Quindra with: quindra --quit";
    const std::string advice = platform::tray_icons_advice();
    return advice.empty() ? line : line + " " + advice;
}

platform::LaterStartAnswer answer_later_start(const std::string& request) {
    // "show" is handled before the controller check, so it gets an answer even while no controller
    // exists.
    if (request == "show") {
        const std::string hotkey = get_hotkey();  // as the controller reads it
        std::string hint = _dictation_hint(hotkey);
        // Where the desktop owns the hotkey, the key it bound.
        if (QuindraApp* c = controller_ref()) {
            const QuindraApp::DesktopKeys keys = c->desktop_keys();
            if (keys.active && !keys.dictate.empty()) hint = "Hold " + keys.dictate + " to dictate.";
        }
        notify(ALREADY_RUNNING_TITLE, hint);
        return {std::string(ALREADY_RUNNING_TITLE) + ". " + hint, false};
    }
    CommandLine cl;
    QuindraApp* c = controller_ref();
    // A request that parses but arrives before the controller is published takes this branch too.
    if (!parse_control_request(request, cl) || !c) {
        // The echoed text is cut to 80 bytes and control characters become '?', so "a\nb" is
        // logged as "a?b" on one line. The unsigned cast keeps UTF-8 bytes from 0x80 up from
        // comparing as negative and being replaced.
        std::string shown = request.substr(0, 80);
        for (char& ch : shown)
            if (static_cast<unsigned char>(ch) < 0x20) ch = '?';
        log_line("[Control] Unknown request '" + shown + "'");
        return {"Quindra does not know the request '" + shown + "'", false};
    }
    log_line("[Control] " + request);
    if (cl.action == CommandLine::Action::Quit) {
        // _on_quit only queues the end of the main loop, so this answer can be returned before the
        // program stops.
        c->_on_quit();
        return {"ok", true};
    }
    using O = QuindraApp::OutsideHotkey;
    // Toggle is the fallback for every hotkey value other than Press and Release.
    const O verb = cl.hotkey == CommandLine::Hotkey::Press     ? O::Press
                   : cl.hotkey == CommandLine::Hotkey::Release ? O::Release
                                                               : O::Toggle;
    c->hotkey_from_outside(verb, cl.command);
    return {"ok", false};
}

void at_exit_handoff() {
    // Quindra may own the clipboard (a paste put the earlier text back);
    // hand it to a clipboard manager so the text outlives the process.
    platform::clipboard_handoff();
}

}  // namespace quindra
