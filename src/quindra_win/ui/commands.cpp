// Voice commands, the menu AI commands and friendly mode.
#include <chrono>
#include <thread>

#include "quindra_win/api/groq_direct.h"
#include "quindra_win/platform/foreground.h"
#include "quindra_win/audio/recorder.h"
#include "quindra_win/ui/notifications.h"
#include "quindra_win/ui/tray.h"
#include "quindra_win/ui/clipboard.h"
#include "quindra_win/utils/log.h"
#include "quindra_win/ui/paster.h"
#include "quindra_win/utils/text_rules.h"
#include "quindra_win/utils/trace.h"

namespace quindra {

// Sent with the dictated text in _process_friendly_async. The reply is pasted as it comes, so the
// instruction has to rule out any words around the improved text.
const char* const FRIENDLY_MODE_INSTRUCTION =
    "Make this text friendlier for business communication. Soften the tone while keeping the same "
    "meaning. Remove abrupt punctuation. Don't add emojis. Output only the improved text.";

namespace {
// The results of these two presets are put on the clipboard and not pasted, so they do not replace
// the selection they were made from. Any other preset's result is pasted.
bool goes_to_clipboard(const std::string& preset) { return preset == "respond" || preset == "summarize"; }
}  // namespace

std::optional<std::string> QuindraApp::_detect_preset(const std::string& command) {
    return detect_preset(command);
}

// A single clip of digital silence (a muted or wrong microphone) is not
// sent: the attempt ends with the toast that points at the microphone.
bool QuindraApp::_skip_silent_clip(const AudioClip& clip, const std::string& what, RetryOf retry_of) {
    // Returning false tells the caller to go on. On true the attempt is already closed here, with
    // an empty result remembered and the toast shown, so the caller just returns.
    if (!clip.all_zero()) return false;
    log_line("[Audio] " + what + " is digital silence; not sent");
    remember_result("", retry_of);
    notify(NO_SOUND_TITLE, NO_SOUND_TEXT);
    return true;
}

// A clip to the service as WAV, written from its blocks while the request
// sends it (the upload starts at once, whatever the clip's length).
ServiceResult QuindraApp::_transcribe_clip(const AudioClip& clip, const std::vector<std::string>& vocabulary) {
    // The body's reader holds a reference to this local, so the request must have finished with
    // the body before this function returns.
    const WavStream wav(clip);
    const UploadBody body{wav.size(), [&wav](std::size_t offset, char* out, std::size_t n) {
                              return wav.read(offset, out, n);
                          }};
    // A missing key becomes an empty string and the call is still made; the outcome comes back in
    // the ServiceResult like that of any other request.
    const std::string key = groq_key_copy().value_or("");
    trace_mark("transcribe_start");
    return transcribe_with_groq(body, key, "whisper-large-v3", std::nullopt, default_service_options(), vocabulary);
}

// Transcribes the clip, turns the words into an outcome, then acts on it. Undo, copy and paste are
// handled locally; anything else recognised is a preset that goes to the service with the
// selection. What the user should see is posted as an event or shown as a toast.
void QuindraApp::_process_command_async(AudioClip clip, std::string selected_text, RetryOf retry_of) {
    // Shared and const, so that a retry job can hold the same recording after this function has
    // returned, without copying the samples.
    auto kept = std::make_shared<const AudioClip>(std::move(clip));
    // Built only on the paths that fail. It captures by reference, so it must be called before
    // this function ends; the job it returns has its own copy of the selection.
    auto retry = [&] { return RetryJob{RetryJob::Kind::Command, kept, selected_text, {}}; };
    try {
        if (_skip_silent_clip(*kept, "The voice command's recording", retry_of)) return;
        Busy busy(*this, "transcribing");
        ServiceResult tr = _transcribe_clip(*kept);
        // A non-empty error counts as failure even when text came with it. An error that is
        // present but empty does not: with the text "undo" it passes, while with no text it fails
        // under the fallback message and is still kept for a retry.
        if (!tr.text || tr.text->empty() || (tr.error && !tr.error->empty())) {
            log_failure("Voice command", tr.error && !tr.error->empty() ? *tr.error : "Could not understand voice command");
            // A refused request is kept for a retry; a command heard as
            // nothing is not.
            if (tr.error)
                keep_for_retry(retry(), tr.error->empty() ? "Could not understand voice command" : *tr.error,
                               retry_of, service_error_summary(tr));
            else
                remember_result("", retry_of);
            notify("Command Failed", "Could not understand voice command");
            return;
        }
        const std::string command = *tr.text;
        log_line("[Debug] Voice command: '" + command + "'");
        std::optional<std::string> outcome = _detect_preset(command);

        // Comparing an empty optional with a string gives false, so an unrecognised command falls
        // through these three checks without a separate test.
        if (outcome == "undo") {
            post(std::string("undo"));
            notify("Undo", "Action undone");
            return;
        }
        if (outcome == "copy") {
            // Copy uses the selection handed in with the job, not whatever is selected by now.
            if (!selected_text.empty()) {
                post(SetClipboardAction{selected_text});
                notify("Copied", "Text copied to clipboard");
            } else {
                notify("Nothing to Copy", "No text selected");
            }
            return;
        }
        if (outcome == "paste") {
            // A clipboard failure is thrown from here and ends in the handler below, like a failed
            // request.
            std::string clip_text = get_clipboard_content();
            if (!clip_text.empty())
                post(PasteTextAction{clip_text, false});
            else
                notify("Nothing to Paste", "Clipboard is empty");
            return;
        }
        // Checked after undo, copy and paste, which must work or answer without a selection, and
        // before the unknown-command test. So an unrecognised command with nothing selected is
        // answered with "No Text Selected".
        if (selected_text.empty()) {
            notify("No Text Selected", "Please highlight text before using voice command");
            return;
        }
        if (!outcome) {
            std::string shown = toast_preview(command, 30);
            notify("Unknown Command", "'" + shown + "' not recognized");
            return;
        }
        const std::string preset = *outcome;
        log_line("[Debug] Detected preset: " + preset);
        busy.now("working on the selection");
        // The key is read again for this request, so one changed since the transcription is used
        // here.
        ServiceResult r = ai_preset_with_groq(selected_text, preset, groq_key_copy().value_or(""));
        if (r.result) {
            if (goes_to_clipboard(preset)) {
                post(SetClipboardAction{*r.result});
                remember_result(*r.result, retry_of);
                notify("Ready", "Copied to clipboard. Paste where you want it.");
            } else {
                post(PasteTextAction{*r.result, false});
                remember_result(*r.result, retry_of);
                // When the paste is going to end on the clipboard, deliver_paste shows its own
                // toast, and a second one claiming completion would contradict it. The check runs
                // on this thread before or while the event is handled, so it is a forecast.
                if (!job_paste_diverted()) notify("Command Complete", toast_preview(*r.result));
            }
        } else {
            log_failure("Voice command", r.error.value_or("Command failed"));
            fail_with_result(retry(), r, retry_of);
        }
    } catch (const std::exception& e) {
        log_failure("Voice command", e.what());
        fail_with_error(retry(), e, retry_of);
    }
}

// Menu counterpart of the voice command. It checks the key, brings back the user's window and
// reads the selection in the calling thread, then leaves the request to a worker.
void QuindraApp::_run_preset(const std::string& preset) {
    auto key = groq_key_copy();
    if (!key || key->empty()) {
        log_line("[Error] AI command: no Groq API key is set; command refused");
        notify("No API Key", "Set your Groq API key from the tray menu first");
        return;
    }
    // Blocks the calling thread for half a second. The window must be brought forward before the
    // selection is read, or the text would come from whatever is in front; a stored window of 0
    // skips that step.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    // The selection is in the window the user was in, not in the taskbar the
    // tray click put in front.
    if (const std::uint64_t w = menu_window_.load(); w != 0 && !platform::activate_window(w)) {
        log_line("[Error] AI command: the window the tray menu was opened from is gone");
        notify("No Text Selected", "The window you were in has closed");
        return;
    }
    std::string selected;
    // Nothing has been sent yet, so a failure here is reported and no retry is kept.
    try {
        selected = get_selected_text();
    } catch (const std::exception& e) {
        report_error("AI command", e.what());
        return;
    }
    if (selected.empty()) {
        notify("No Text Selected", "Please highlight text first");
        return;
    }
    // The selection and preset are captured by value because the job outlives this call.
    // spawn_menu_job ties the job's pastes to the window the menu was opened from.
    spawn_menu_job("AI command job", [this, selected, preset] { _run_preset_async(selected, preset); });
}

void QuindraApp::_run_preset_async(std::string selected_text, const std::string& preset, RetryOf retry_of) {
    // No clip is needed: the selection and the preset are enough to repeat the request.
    auto retry = [&] { return RetryJob{RetryJob::Kind::Preset, nullptr, selected_text, preset}; };
    try {
        Busy busy(*this, "working on the selection");
        ServiceResult r = ai_preset_with_groq(selected_text, preset, groq_key_copy().value_or(""));
        if (r.result) {
            if (goes_to_clipboard(preset)) {
                post(SetClipboardAction{*r.result});
                remember_result(*r.result, retry_of);
                notify(capitalize_first(preset) + " Ready", "Copied to clipboard. Paste where you want it.");
            } else {
                post(PasteTextAction{*r.result, false});
                remember_result(*r.result, retry_of);
                if (!job_paste_diverted()) notify("Applied: " + capitalize_first(preset), toast_preview(*r.result));
            }
        } else {
            log_failure("AI command", r.error.value_or("Command failed"));
            fail_with_result(retry(), r, retry_of);
        }
    } catch (const std::exception& e) {
        log_failure("AI command", e.what());
        fail_with_error(retry(), e, retry_of);
    }
}

// Chains three requests: transcription, cleanup, then the friendly rewrite. Only a failed
// transcription ends the job early; when a later step returns no result, the best text so far is
// used.
void QuindraApp::_process_friendly_async(AudioClip clip, RetryOf retry_of) {
    auto kept = std::make_shared<const AudioClip>(std::move(clip));
    auto retry = [&] { return RetryJob{RetryJob::Kind::Friendly, kept, {}, {}}; };
    try {
        if (_skip_silent_clip(*kept, "The friendly-mode recording", retry_of)) return;
        Busy busy(*this, "transcribing");
        ServiceResult tr = _transcribe_clip(*kept);
        if (!tr.text || tr.text->empty() || (tr.error && !tr.error->empty())) {
            log_failure("Friendly mode", tr.error && !tr.error->empty() ? *tr.error : "Could not transcribe audio");
            if (tr.error)
                keep_for_retry(retry(), tr.error->empty() ? "Could not transcribe audio" : *tr.error, retry_of,
                               service_error_summary(tr));
            else
                remember_result("", retry_of);
            notify("Transcription Failed", "Could not transcribe audio");
            return;
        }
        std::string text = *tr.text;
        busy.now("rewriting");
        ServiceResult cleaned = cleanup_with_groq(text, groq_key_copy().value_or(""));
        // Cleanup is optional: without a text in its reply, the raw transcript goes on to the
        // rewrite.
        if (cleaned.text) text = *cleaned.text;
        ServiceResult r = ai_action_with_groq(text, FRIENDLY_MODE_INSTRUCTION, groq_key_copy().value_or(""));
        if (r.result) {
            post(PasteTextAction{*r.result, false});
            remember_result(*r.result, retry_of);
            if (!job_paste_diverted()) notify("Friendly Mode", toast_preview(*r.result));
        } else {
            // The rewrite gave nothing, so the dictated words are pasted in their plain form,
            // cleaned if the cleanup succeeded. They are remembered as the result and no retry is
            // kept.
            post(PasteTextAction{text, false});
            remember_result(text, retry_of);
        }
    } catch (const std::exception& e) {
        // An exception from any step lands here, even after a good transcription. The retry holds
        // the clip, not the text, so it begins from the recording again.
        log_failure("Friendly mode", e.what());
        fail_with_error(retry(), e, retry_of);
    }
}

}  // namespace quindra
