// The dictation job: a finished recording becomes text at the cursor.
// Runs on its own worker thread; the paste itself is posted to the UI thread.
#include "quindra_win/api/groq_direct.h"
#include "quindra_win/audio/recorder.h"
#include "quindra_win/ui/notifications.h"
#include "quindra_win/ui/tray.h"
#include "quindra_win/snippets.h"
#include "quindra_win/ui/context.h"
#include "quindra_win/utils/log.h"
#include "quindra_win/utils/text_rules.h"
#include "quindra_win/utils/trace.h"

namespace quindra {

std::optional<std::string> QuindraApp::_check_snippet_trigger(const std::string& text) const {
    auto list = snippets_snapshot();
    if (!list) return std::nullopt;
    return find_snippet_content(text, trigger_rules(*list));
}

void QuindraApp::_transcribe_async(AudioClip clip, RetryOf retry_of) {
    // The recording stays until the text is delivered: a failed request
    // keeps it for a retry from Recent.
    auto kept = std::make_shared<const AudioClip>(std::move(clip));
    auto retry = [&] { return RetryJob{RetryJob::Kind::Dictation, kept, {}, {}}; };
    try {
        trace_mark("job_start");
        std::string key = groq_key_copy().value_or("");
        std::string wav = _audio_to_wav(*kept);
        trace_mark("transcribe_start");
        ServiceResult tr = transcribe_with_groq(wav, key);
        trace_mark("transcribe_end");
        wav = std::string();
        if (!tr.text || (tr.error && !tr.error->empty())) {
            log_failure("Dictation", tr.error.value_or("Transcription failed"));
            std::string message = first_code_points(tr.error.value_or("Transcription failed"), 100);
            fail_with_retry(retry(), message, retry_of);
            return;
        }
        std::string text = *tr.text;
        log_line("[Debug] Transcribed text: '" + text + "'");

        if (cleanup_enabled_.load()) {
            std::string context = get_cleanup_context();
            ServiceResult cleaned = cleanup_with_groq(text, groq_key_copy().value_or(""), context);
            if (cleaned.text) text = *cleaned.text;
            trace_mark("cleanup_end");
        }

        if (auto content = _check_snippet_trigger(text); content && !content->empty()) {
            log_line("[Debug] Snippet triggered: '" + text + "' -> '" + first_code_points(*content, 50) +
                     "...'");
            post(PasteTextAction{*content, false});
            remember_result(*content, retry_of);
            // Elsewhere the paste handler says the text was copied instead.
            if (!job_window_changed()) notify("Snippet", toast_preview(*content));
            return;
        }

        std::optional<std::string> target = target_language_copy();
        if (is_hallucination(text, target.has_value())) {
            log_line("[Debug] Filtered hallucination: '" + text + "'");
            text.clear();
        }
        if (text.empty()) {
            remember_result("", retry_of);  // a retry that heard nothing leaves nothing to retry
            notify("No Speech Detected", "Try speaking more clearly");
            return;
        }

        target = target_language_copy();
        if (target) {
            ServiceResult tl = translate_with_groq(text, *target, groq_key_copy().value_or(""));
            if (tl.translated_text) {
                text = *tl.translated_text;
                log_line("[Debug] Translated to " + *target + ": '" + text + "'");
            }
        }
        post(PasteTextAction{text, true});
        trace_mark("paste_posted");
        remember_result(text, retry_of);
        if (!job_window_changed())
            notify(target ? "Translated to " + *target : std::string("Transcribed"), toast_preview(text));
    } catch (const std::exception& e) {
        log_failure("Dictation", e.what());
        fail_with_retry(retry(), e.what(), retry_of);
    }
}

}  // namespace quindra
