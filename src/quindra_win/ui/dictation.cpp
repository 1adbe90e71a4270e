// The dictation job: a finished recording becomes text at the cursor.
// Runs on its own worker thread; the paste itself is posted to the UI thread.
#include "quindra_win/api/groq_direct.h"
#include "quindra_win/audio/recorder.h"
#include "quindra_win/ui/notifications.h"
#include "quindra_win/ui/tray.h"
#include "quindra_win/snippets.h"
#include "quindra_win/vocabulary.h"
#include "quindra_win/ui/context.h"
#include "quindra_win/ui/dictation_run.h"
#include "quindra_win/utils/log.h"
#include "quindra_win/utils/text_rules.h"
#include "quindra_win/utils/trace.h"

namespace quindra {

std::optional<std::string> QuindraApp::_check_snippet_trigger(const std::string& text) const {
    auto list = snippets_snapshot();
    if (!list) return std::nullopt;
    return find_snippet_content(text, trigger_rules(*list));
}

namespace {

// A failure that a second try may mend: no answer, or the service's own fault.
bool worth_a_second_try(const ServiceResult& r) { return r.status && *r.status >= 500; }

// A few words for Recent, from the text a refused segment was told with.
std::string summary_of(const std::string& reason) {
    if (reason.rfind("The API key was refused", 0) == 0) return "key refused";
    if (reason.rfind("The service is limiting requests", 0) == 0) return "rate limited";
    return {};
}

std::string trimmed(const std::string& text) {
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) return {};
    const auto last = text.find_last_not_of(" \t\r\n");
    return text.substr(first, last - first + 1);
}

}  // namespace

void QuindraApp::_transcribe_async(AudioClip clip, RetryOf retry_of) {
    Busy busy(*this, "transcribing");
    auto run = std::make_shared<DictationRun>();
    run->add(std::move(clip));
    run->close(1);
    transcribe_segment(run, 0);
    _finish_dictation(run, retry_of);
}

void QuindraApp::transcribe_segment(const std::shared_ptr<DictationRun>& run, std::size_t index) {
    std::string reason;
    for (int attempt = 0; attempt < 2; ++attempt) {
        std::shared_ptr<const AudioClip> audio = run->audio(index);
        if (!audio) return;
        if (audio->all_zero()) {
            // A muted or wrong microphone: nothing worth sending.
            log_line("[Audio] Segment " + std::to_string(index + 1) + " is digital silence; not sent");
            run->silent(index);
            return;
        }
        bool again = false;
        try {
            trace_mark("job_start");
            const std::shared_ptr<const Vocabulary> vocabulary = vocabulary_snapshot();
            ServiceResult tr = _transcribe_clip(*audio, vocabulary ? vocabulary->words : std::vector<std::string>{});
            audio.reset();  // the run holds it while it may be retried
            trace_mark("transcribe_end");
            if (tr.text && (!tr.error || tr.error->empty())) {
                run->transcribed(index, *tr.text);
                return;
            }
            log_failure("Dictation", tr.error.value_or("Transcription failed"));
            reason = tr.error ? service_error_text(tr) : std::string("Transcription failed");
            again = worth_a_second_try(tr);
        } catch (const std::exception& e) {
            log_failure("Dictation", e.what());
            reason = e.what();
            again = true;
        }
        if (!again) break;
        if (attempt == 0) log_line("[Dictation] Segment " + std::to_string(index + 1) + " failed; trying it again");
    }
    run->failed(index, reason);
}

void QuindraApp::retry_dictation(const std::shared_ptr<DictationRun>& run, RetryOf retry_of) {
    Busy busy(*this, "transcribing");
    for (std::size_t index : run->reopen_failed()) transcribe_segment(run, index);
    _finish_dictation(run, retry_of);
}

void QuindraApp::_finish_dictation(const std::shared_ptr<DictationRun>& run, RetryOf retry_of) {
    // Nothing is pasted until every segment has its text; a failed one
    // keeps the whole dictation (the good transcripts, the failed audio) for
    // a retry from Recent.
    auto retry = [&] {
        RetryJob job;
        job.kind = RetryJob::Kind::Dictation;
        job.run = run;
        return job;
    };
    try {
        Busy busy(*this, "transcribing");
        // The vocabulary as it is now, for all the text steps.
        const std::shared_ptr<const Vocabulary> vocabulary = vocabulary_snapshot();
        const std::vector<std::string> words = vocabulary ? vocabulary->words : std::vector<std::string>{};
        run->wait_settled();
        if (!run->complete()) {
            const std::string reason = run->failure();
            const std::string summary = summary_of(reason);
            // A refused key fails the same way until a new one is entered: the
            // toast says how, and the recording stays in Recent for then.
            fail_with_retry(retry(), reason, retry_of, summary, summary != "key refused");
            return;
        }
        if (run->all_silent()) {
            remember_result("", retry_of);
            notify(NO_SOUND_TITLE, NO_SOUND_TEXT);
            return;
        }
        std::vector<std::string> parts = run->transcripts();
        std::string text;
        if (parts.size() == 1) {
            text = parts[0];
        } else {
            // Each segment is judged alone (a pause transcribed as a phantom
            // "Thank you." is dropped), then the rest is joined in order.
            const bool target_set = target_language_copy().has_value();
            for (std::size_t i = 0; i < parts.size(); ++i) {
                log_line("[Debug] Segment " + std::to_string(i + 1) + " of " + std::to_string(parts.size()) +
                         ": '" + parts[i] + "'");
                std::string part = trimmed(parts[i]);
                if (part.empty()) continue;
                if (is_hallucination(part, target_set)) {
                    log_line("[Debug] Filtered hallucination: '" + parts[i] + "'");
                    continue;
                }
                if (!text.empty()) text += ' ';
                text += part;
            }
        }
        log_line("[Debug] Transcribed text: '" + text + "'");
        if (echoes_prompt(text, words)) {
            // The speech model read its glossary back over silence.
            log_line("[Debug] Filtered the glossary read back: '" + text + "'");
            text.clear();
        }

        // The user's replacements, unless the transcript is a phantom the
        // filter below drops anyway: before cleanup, so that it works on the
        // words as they are meant, and before the snippet check.
        if (vocabulary && !vocabulary->replacements.empty() && !text.empty() &&
            !is_hallucination(text, target_language_copy().has_value())) {
            std::string replaced = apply_replacements(text, vocabulary->replacements);
            if (replaced != text) {
                log_line("[Debug] Replaced words: '" + replaced + "'");
                text = std::move(replaced);
            }
        }

        if (cleanup_enabled_.load()) {
            busy.now("cleaning up");
            std::string context = get_cleanup_context();
            ServiceResult cleaned = cleanup_with_groq(text, groq_key_copy().value_or(""), context, default_service_options(),
                                                      vocabulary ? words_to_keep(*vocabulary) : std::vector<std::string>{});
            if (cleaned.text) text = *cleaned.text;
            trace_mark("cleanup_end");
        }

        if (auto content = _check_snippet_trigger(text); content && !content->empty()) {
            log_line("[Debug] Snippet triggered: '" + text + "' -> '" + first_code_points(*content, 50) +
                     "...'");
            post(PasteTextAction{*content, false});
            remember_result(*content, retry_of);
            // Elsewhere the paste handler says the text was copied instead.
            if (!job_paste_diverted()) notify("Snippet", toast_preview(*content));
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
            busy.now("translating");
            ServiceResult tl = translate_with_groq(text, *target, groq_key_copy().value_or(""));
            if (tl.translated_text) {
                text = *tl.translated_text;
                log_line("[Debug] Translated to " + *target + ": '" + text + "'");
            }
        }
        post(PasteTextAction{text, true});
        trace_mark("paste_posted");
        remember_result(text, retry_of);
        if (!job_paste_diverted())
            notify(target ? "Translated to " + *target : std::string("Transcribed"), toast_preview(text));
    } catch (const std::exception& e) {
        log_failure("Dictation", e.what());
        fail_with_error(retry(), e, retry_of);
    }
}

}  // namespace quindra
