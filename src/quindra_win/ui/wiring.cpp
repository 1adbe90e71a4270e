// The parts of construction that join the recorder, the overlay, the stores
// and the delivery actions to the controller.
#include <QClipboard>
#include <QGuiApplication>
#include <QMimeData>
#include <QTimer>
#include <QWidget>

#include <algorithm>

#include "quindra_win/audio/recorder.h"
#include "quindra_win/config.h"
#include "quindra_win/platform/clipboard.h"
#include "quindra_win/platform/foreground.h"
#include "quindra_win/preferences.h"
#include "quindra_win/snippets.h"
#include "quindra_win/vocabulary.h"
#include "quindra_win/ui/notifications.h"
#include "quindra_win/ui/recording_overlay.h"
#include "quindra_win/ui/tray.h"
#include "quindra_win/ui/clipboard.h"
#include "quindra_win/platform/desktop_guidance.h"
#include "quindra_win/ui/desktop_guidance.h"
#include "quindra_win/platform/guard.h"
#include "quindra_win/ui/delivery.h"
#include "quindra_win/ui/paster.h"
#include "quindra_win/utils/log.h"
#include "quindra_win/utils/text_rules.h"
#include "quindra_win/utils/trace.h"

namespace quindra {

void QuindraApp::set_snippets(std::vector<Snippet> list) {
    auto fresh = std::make_shared<const std::vector<Snippet>>(std::move(list));
    std::lock_guard lock(mutex_);
    shared_.snippets = std::move(fresh);
}

void QuindraApp::load_snippet_list() { set_snippets(load_snippets()); }

void QuindraApp::set_vocabulary(Vocabulary v) {
    auto fresh = std::make_shared<const Vocabulary>(std::move(v));
    std::lock_guard lock(mutex_);
    shared_.vocabulary = std::move(fresh);
}

std::shared_ptr<const Vocabulary> QuindraApp::vocabulary_snapshot() const {
    std::lock_guard lock(mutex_);
    return shared_.vocabulary;
}

void QuindraApp::add_delivery_routes(EventRoutes& r) {
    using G = EventRoute::Guard;
    r["paste_text"] = {G::None, [](const UiEvent& e) {
                           trace_mark("paste_handler");
                           deliver_paste(std::get<PasteTextAction>(e));
                       }};
    r["set_clipboard"] = {G::None, [](const UiEvent& e) {
                              set_clipboard_content(std::get<SetClipboardAction>(e).text);
                          }};
    r["undo"] = {G::None, [](const UiEvent&) { undo(); }};
}

void QuindraApp::build_recorder() {
    RecorderOptions options;
    options.max_duration_seconds = config().RECORDING_LIMIT_SECONDS;
    options.segment_min_seconds = config().SEGMENT_SECONDS;
    options.segment_max_seconds = std::max(SEGMENT_MAX_SECONDS, config().SEGMENT_SECONDS);
    recorder_ = std::make_shared<VADRecorder>(
        vad_, config().SILENCE_THRESHOLD_MS,
        [this](AudioClip clip) { _on_recording_complete(std::move(clip)); },
        [this](double level) { _on_audio_level(level); }, std::move(options));
    recorder_->on_segment = [this](std::size_t index, AudioClip segment) { _on_segment(index, std::move(segment)); };
    recorder_->on_limit = [this] { _on_recording_limit(); };
    recorder_->on_input_lost = [this](const std::string& device) { _on_input_lost(device); };
    recorder_->on_input_fallback = [] { notify("Quindra", "Microphone unavailable \u2014 using the system default"); };
    // The recording goes on without the detector's verdicts.
    recorder_->on_detector_failure = [](const std::string& why) {
        log_line("[Audio] Speech detector could not be loaded: " + why);
        notify("Error", "Speech detection is off for this recording: " + why);
    };
    recorder_->set_input_device(get_input_device());
    recorder_->start_listening();
}

// When the user copies text inside one of our own dialogs, Qt's side of the
// process owns the clipboard and answers requests for it only when the UI
// thread returns to its loop: a read from the UI thread itself (the paste
// saving the user's text) or from a worker while the UI thread waits would
// time out. So the text moves at once to the platform clipboard, which
// serves it from any thread.
void QuindraApp::adopt_own_clipboard() {
    QClipboard* cb = QGuiApplication::clipboard();
    if (!cb) return;
    QObject::connect(cb, &QClipboard::changed, root_, [cb](QClipboard::Mode mode) {
        if (mode != QClipboard::Clipboard || !cb->ownsClipboard()) return;
        guarded("clipboard hand-over", [cb] {
            const QMimeData* data = cb->mimeData(QClipboard::Clipboard);
            std::string text = data && data->hasText() ? data->text().toStdString() : std::string();
            platform::clipboard_set_text(text);
        });
    });
}

void QuindraApp::build_overlay() { overlay_ = std::make_shared<RecordingOverlay>(root_); }

void QuindraApp::start_watchdog() {
    // Notices a stream whose callbacks stopped (the audio server went away)
    // and reopens it, on the recorder's own thread: a sound server that does
    // not answer never holds up the UI thread. The recorder decides, logs
    // and never throws.
    recorder_->start_watchdog();
    refresh_microphones();
}

void QuindraApp::arm_onboarding() {
    auto key = groq_key_copy();
    if (is_first_launch() || !key || key->empty())
        QTimer::singleShot(1000, root_, [this] { guarded("first-run guidance", [this] { _run_onboarding(); }); });
}

}  // namespace quindra
