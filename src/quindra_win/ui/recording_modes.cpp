// The three recording modes: start, stop and completion handlers (UI
// thread) and the level callback (audio thread).
#include <filesystem>

#include "quindra_win/audio/recorder.h"
#include "quindra_win/preferences.h"
#include "quindra_win/config.h"
#include "quindra_win/ui/dialogs.h"
#include "quindra_win/ui/dictation_run.h"
#include "quindra_win/ui/notifications.h"
#include "quindra_win/ui/recording_overlay.h"
#include "quindra_win/ui/tray.h"
#include "quindra_win/platform/foreground.h"
#include "quindra_win/platform/guard.h"
#include "quindra_win/utils/hotkey.h"
#include "quindra_win/utils/log.h"
#include "quindra_win/ui/paster.h"
#include "quindra_win/ui/sound.h"
#include "quindra_win/utils/trace.h"
#include "quindra_win/utils/workers.h"

namespace quindra {

namespace {

// Each job on a worker of its own (borrowed from the long-lived ones, see
// utils/workers.h); a failure that escapes the job is logged.
template <typename F>
void start_worker(const char* where, F fn) {
    run_on_worker([where, fn = std::move(fn)]() mutable { guarded(where, fn); });
}

bool has_key(const std::optional<std::string>& key) { return key && !key->empty(); }

}  // namespace

std::string QuindraApp::current_hotkey() const { return get_hotkey(); }

std::string QuindraApp::idle_text() const {
    const DesktopKeys keys = desktop_keys();
    if (keys.active) return "Start Recording  (" + (keys.dictate.empty() ? std::string("no key bound") : keys.dictate) + ")";
    return "Start Recording  (" + _hotkey_label(current_hotkey()) + ")";
}

void QuindraApp::play_asset_sound(const std::string& file_name) {
    // play_sound does nothing at all for a file that does not exist.
    play_sound((std::filesystem::path(assets_dir_) / file_name).string());
}

// A failure a job or handler reports to the user: the "Error" toast with the
// message as given, and one log line "[Error] {where}: {message}". The log
// line never carries the API key (a service may quote the request back) and
// stays one line.
void QuindraApp::report_error(const std::string& where, const std::string& message) {
    log_failure(where, message);
    notify("Error", message);
}

void QuindraApp::log_failure(const std::string& where, const std::string& message) const {
    std::string line = message;
    if (auto key = groq_key_copy(); key && key->size() >= 4) {
        for (size_t at; (at = line.find(*key)) != std::string::npos;)
            line.replace(at, key->size(), "[API key]");
    }
    for (char& c : line)
        if (c == '\r' || c == '\n') c = ' ';
    log_line("[Error] " + where + ": " + line);
}

void QuindraApp::reset_listener() {
    if (auto l = listener()) l->reset_state(rec_.listener_recording);
}

// ---- start handlers -------------------------------------------------------------

void QuindraApp::_start_recording() {
    if (!has_key(groq_key_copy())) {
        log_line("[Error] Dictation: no Groq API key is set; recording refused");
        notify("No API Key", "Set your Groq API key from the tray menu to start dictating");
        return;
    }
    rec_.active = true;
    if (auto l = listener()) rec_.listener_recording = l->recording_id();
    rec_.window = platform::focused_window();
    set_recording_text("Stop Recording");
    _rebuild_menu();
    _set_tray_icon("icon_blue.png");
    play_asset_sound("sound_start.mp3");
    overlay_->show();
    {
        std::lock_guard lock(run_mutex_);
        segment_run_ = std::make_shared<DictationRun>();
    }
    // A dictation goes out in segments cut at its pauses while it records.
    start_recorder(config().RECORDING_LIMIT_SECONDS, true, "Dictation");
}

void QuindraApp::_start_command_recording() {
    if (!has_key(groq_key_copy())) {
        log_line("[Error] Voice command: no Groq API key is set; recording refused");
        show_alert("No API Key", "Set your Groq API key from the tray menu first.", root_);
        return;
    }
    rec_.active = true;
    if (auto l = listener()) rec_.listener_recording = l->recording_id();
    rec_.window = platform::focused_window();
    rec_.command_mode = true;
    set_recording_text("Recording Command...");
    _rebuild_menu();
    _set_tray_icon("icon_green.png");
    play_asset_sound("sound_command.mp3");
    overlay_->show(COLOR_GREEN, "icon_green.png");
    try {
        rec_.command_selected_text = get_selected_text();
    } catch (const std::exception& e) {
        // The recorder never started: the attempt ends here, with nothing
        // recorded and nothing sent.
        end_attempt();
        report_error("Voice command", std::string("Could not read the selection: ") + e.what());
        return;
    }
    recorder_->set_on_recording_complete(
        [this](AudioClip clip) { _on_command_recording_complete(std::move(clip)); });
    // A voice command is one clip: it is short, and its words go together.
    start_recorder(config().SINGLE_CLIP_LIMIT_SECONDS, false, "Voice command");
}

void QuindraApp::_start_friendly_recording() {
    if (!has_key(groq_key_copy())) {
        log_line("[Error] Friendly mode: no Groq API key is set; recording refused");
        show_alert("No API Key", "Set your Groq API key from the tray menu first.", root_);
        return;
    }
    rec_.active = true;
    if (auto l = listener()) rec_.listener_recording = l->recording_id();
    rec_.window = platform::focused_window();
    rec_.friendly_mode = true;
    set_recording_text("Recording (Friendly)...");
    _rebuild_menu();
    _set_tray_icon("icon_blue.png");
    play_asset_sound("sound_command.mp3");
    overlay_->show();
    recorder_->set_on_recording_complete(
        [this](AudioClip clip) { _on_friendly_recording_complete(std::move(clip)); });
    start_recorder(config().SINGLE_CLIP_LIMIT_SECONDS, false, "Friendly mode");
}

bool QuindraApp::start_recorder(int max_seconds, bool segmented, const char* where) {
    try {
        recorder_->start(RecordingPlan{max_seconds, segmented});
        return true;
    } catch (const std::exception& e) {
        // Nothing was recorded, so nothing is sent; the recorder's watchdog
        // brings the stream back once the sound server answers again.
        end_attempt();
        log_failure(where, std::string(MIC_UNAVAILABLE_TITLE) + ": " + e.what());
        notify(MIC_UNAVAILABLE_TITLE, e.what());
        return false;
    }
}

// ---- stop handlers ----------------------------------------------------------------

void QuindraApp::stop_common() {
    trace_mark("stop_handler");
    rec_.active = false;
    set_recording_text(idle_text());
    _rebuild_menu();
    show_state_icon();
    play_asset_sound("sound_stop.mp3");
    overlay_->hide();
    reset_listener();
    trace_mark("recorder_stop");
    // The completion handler runs inside this call.
    recorder_->stop();
}

void QuindraApp::restore_dictation_callback() {
    recorder_->set_on_recording_complete([this](AudioClip clip) { _on_recording_complete(std::move(clip)); });
}

void QuindraApp::_stop_recording() { stop_common(); }

// Back to idle without a clip: the menu label, the white icon, the overlay
// hidden, the listener and the mode flags reset. The stream keeps running.
void QuindraApp::end_attempt() {
    complete_common();
    recorder_->cancel();
    {
        // Segments already on their way are transcribed and dropped.
        std::lock_guard lock(run_mutex_);
        segment_run_.reset();
    }
    restore_dictation_callback();
    rec_.command_mode = false;
    rec_.friendly_mode = false;
}

void QuindraApp::_cancel_recording() { end_attempt(); }

void QuindraApp::_stop_command_recording() {
    stop_common();
    restore_dictation_callback();
    rec_.command_mode = false;
}

void QuindraApp::_stop_friendly_recording() {
    stop_common();
    restore_dictation_callback();
    rec_.friendly_mode = false;
}

// ---- completion handlers (inside the recorder's stop) -----------------------------

void QuindraApp::complete_common() {
    rec_.active = false;
    set_recording_text(idle_text());
    _rebuild_menu();
    show_state_icon();
    overlay_->hide();
    reset_listener();
}

void QuindraApp::_on_recording_complete(AudioClip clip) {
    complete_common();
    std::shared_ptr<DictationRun> run;
    {
        std::lock_guard lock(run_mutex_);
        run = std::move(segment_run_);
        segment_run_.reset();
    }
    // A dictation recording always has its run; a voice-command or friendly
    // recording stopped here has the command's handler installed instead.
    if (!run) run = std::make_shared<DictationRun>();
    std::size_t total = recorder_->segments_cut();
    if (!clip.empty() || total == 0) {
        run->put(total, std::move(clip));
        const std::size_t last = total++;
        start_worker("segment transcription", [this, run, last] { transcribe_segment(run, last); });
    }
    run->close(total);
    start_placed_job("dictation job", take_job_place(), [this, run] { _finish_dictation(run, std::nullopt); });
}

// Moved into a holder the job shares: std::function copies what it holds,
// and the clip must not be copied.
void QuindraApp::_on_command_recording_complete(AudioClip clip) {
    complete_common();
    restore_dictation_callback();
    rec_.command_mode = false;
    std::string selection = rec_.command_selected_text;
    auto held = std::make_shared<AudioClip>(std::move(clip));
    start_placed_job("voice command job", take_job_place(), [this, held, selection] {
        _process_command_async(std::move(*held), selection);
    });
}

void QuindraApp::_on_friendly_recording_complete(AudioClip clip) {
    complete_common();
    restore_dictation_callback();
    rec_.friendly_mode = false;
    auto held = std::make_shared<AudioClip>(std::move(clip));
    start_placed_job("friendly mode job", take_job_place(), [this, held] { _process_friendly_async(std::move(*held)); });
}

void QuindraApp::_on_segment(std::size_t index, AudioClip segment) {
    std::shared_ptr<DictationRun> run;
    {
        std::lock_guard lock(run_mutex_);
        run = segment_run_;
    }
    if (!run) return;  // the dictation was dropped
    run->put(index, std::move(segment));
    start_worker("segment transcription", [this, run, index] { transcribe_segment(run, index); });
}

void QuindraApp::_on_recording_limit() {
    // As if the key had been released; the toast says why it ended.
    stop_recording();
    const int limit = static_cast<int>(recorder_->limit_samples() / SAMPLE_RATE);
    hop_to_ui("recording limit", [limit] {
        log_line("[Audio] Recording limit of " + std::to_string(limit) + " s reached");
        notify("Quindra", "Recording limit reached \u2014 transcribing");
    });
}

void QuindraApp::_on_input_lost(const std::string& device) {
    // The recording stays open until the user ends it, and the pill says
    // why nothing more is heard; what was recorded is then processed.
    if (overlay_) overlay_->set_microphone_lost();
    const std::string name = device.empty() ? std::string("The microphone") : "\u201c" + device + "\u201d";
    notify(MIC_UNAVAILABLE_TITLE,
           name + " went away \u2014 what was recorded until then is transcribed when you stop the recording");
}

void QuindraApp::_on_audio_level(double level) {
    if (!overlay_ || !overlay_->is_visible()) return;
    overlay_->update_audio_level(level);
    // Near the limit the pill tells the time left: the last minute of a
    // dictation, the last ten seconds of a single clip.
    const std::int64_t limit = recorder_->limit_samples();
    const std::int64_t left = std::max<std::int64_t>(0, limit - recorder_->recorded_samples());
    const std::int64_t shown_from = (limit >= 120 * SAMPLE_RATE ? 60 : 10) * std::int64_t(SAMPLE_RATE);
    overlay_->set_seconds_left(left <= shown_from ? static_cast<int>((left + SAMPLE_RATE - 1) / SAMPLE_RATE) : -1);
}

void QuindraApp::spawn_job(const char* where, std::function<void()> job) { start_worker(where, std::move(job)); }

}  // namespace quindra
