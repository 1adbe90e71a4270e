// QuindraApp: the application controller. One instance for the life of the
// process; owns the run-time state, the recorder, the overlay, the tray icon
// and its thread, the current hotkey listener and the event queue.
//
// The class is split by topic: tray.cpp (construction, queue, tray icon),
// recording_modes.cpp, dictation.cpp, commands.cpp, menu.cpp, onboarding.cpp.
#pragma once

#include <QObject>

#include <atomic>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "quindra_win/platform/desktop_shortcuts.h"
#include "quindra_win/ui/event_queue.h"
#include "quindra_win/ui/menu_model.h"
#include "quindra_win/ui/recent.h"
#include "quindra_win/ui/tray_thread.h"

class QSystemTrayIcon;
class QWidget;
class QTimer;

namespace quindra {

struct Snippet;
struct ServiceResult;
struct Vocabulary;
class SileroVAD;
class VADRecorder;
class HotkeyListener;
struct AudioDeviceInfo;
class RecordingOverlay;
class DictationRun;

// Builds a listener (not started) for the given hotkey, or for the stored
// preference when none is given; its callbacks post to the controller.
using ListenerFactory = std::function<std::shared_ptr<HotkeyListener>(std::optional<std::string>)>;

// The instruction friendly mode sends with the free-form action request.
extern const char* const FRIENDLY_MODE_INSTRUCTION;

// "Right Ctrl" for "ctrl_r" and so on; other identifiers unchanged.
std::string _hotkey_label(const std::string& hotkey);
// True for a hotkey that starts and stops with one press each (the function
// keys); false for the hold-to-talk keys "ctrl_r" and "alt_r".
bool _hotkey_is_toggle(const std::string& hotkey);
// How to record with the hotkey, as the first-run texts and the hotkey toast
// say it: "Hold Right Ctrl" or "Press F6 to start, again to stop".
std::string _hotkey_how_to(const std::string& hotkey);
// The first-run welcome box's text and the closing toast's message.
std::string _welcome_text(const std::string& hotkey);
std::string _all_set_text(const std::string& hotkey);

class QuindraApp {
public:
    QuindraApp(QWidget* root, std::optional<std::string> groq_key, SileroVAD& vad,
               std::shared_ptr<HotkeyListener> hotkey_listener, ListenerFactory create_listener);
    QuindraApp(const QuindraApp&) = delete;
    QuindraApp& operator=(const QuindraApp&) = delete;

    // Posting operations: safe from any thread; each appends one event.
    // cancel_recording drops a hold that turned out to be a tap or a
    // shortcut: nothing is sent. post is the jobs' and snippet flows' own.
    void start_recording();
    void stop_recording();
    void start_command_recording();
    void stop_command_recording();
    void start_friendly_recording();
    void stop_friendly_recording();
    void cancel_recording();
    void toggle_recording();
    // The hotkey driven from outside (`quindra --hotkey ...`, for desktops
    // whose own key bindings run a command): a press starts a dictation (a
    // voice command with `command`) or ends the recording that runs; a
    // release ends it (dropped as a tap within 150 ms of its press); a toggle
    // starts or ends. Handled in queue order.
    enum class OutsideHotkey { Press, Release, Toggle };
    void hotkey_from_outside(OutsideHotkey verb, bool command);
    void post(UiEvent event);

    // The desktop's own shortcuts for the hotkey (KDE Plasma on Wayland):
    // registered once at start-up, their presses and releases driven as the
    // outside hotkey; the keys the desktop bound name the hotkey in the menu
    // and the tooltip. `active` is false where the desktop offers none.
    struct DesktopKeys {
        bool active = false;
        std::string dictate;  // the desktop's words for the key; empty when none is bound
        std::string command;
    };
    void start_desktop_shortcuts();
    DesktopKeys desktop_keys() const;
    void _set_desktop_keys(const std::vector<platform::DesktopBinding>& bound);
    // "Voice Command (Shift+Hotkey)", or the desktop's key for it.
    std::string voice_command_label() const;
    MenuItem voice_command_entry();
    // Changes whenever the desktop's keys do (the hotkey submenu's section).
    std::shared_ptr<const void> desktop_keys_mark() const;
    // The Recording Hotkey submenu where the desktop owns the keys: what it
    // bound, and where the user changes it.
    std::vector<MenuItem> desktop_keys_menu() const;

    // Menu handlers: they run on the tray thread.
    void _on_toggle_recording();
    void _on_toggle_cleanup();
    void _on_toggle_autostart();  // "Start at Login"
    void _set_language(std::optional<std::string> language);
    void _set_hotkey(const std::string& hotkey);
    void _set_microphone(const std::string& id);
    void _on_add_snippet();
    void _on_vocabulary();                  // "Vocabulary..."
    void _on_add_word(std::uint64_t id);    // a Recent result's "Add a Word..."
    void _on_set_groq_key();
    void _on_quit();

    // After the main loop: the microphone stream and the sound output close,
    // so the process ends with no audio thread starting or stopping.
    void release_audio();

    // Thread-safe reads.
    bool recording() const { return rec_.active.load(); }
    std::optional<std::string> groq_key_copy() const;
    std::optional<std::string> target_language_copy() const;
    std::shared_ptr<const std::vector<Snippet>> snippets_snapshot() const;
    std::shared_ptr<const Vocabulary> vocabulary_snapshot() const;
    std::shared_ptr<HotkeyListener> listener() const;
    std::string recording_text() const;

private:
    // Tests reach the internals through this one accessor (defined by them).
    friend struct QuindraAppProbe;

    // ---- menu and tray icon (tray.cpp, menu.cpp, microphone.cpp) --------------
    // The menu is described once (_build_menu) and built once; _rebuild_menu,
    // safe from any thread, has the UI thread update it in place from the
    // state as it is when the update runs.
    std::vector<MenuItem> _build_menu();
    std::vector<MenuItem> _build_snippets_submenu();
    std::vector<MenuItem> _build_microphone_submenu();
    std::vector<MenuItem> snippet_entries();
    std::vector<MenuItem> microphone_entries();
    std::vector<MenuItem> recent_entries();
    std::shared_ptr<const void> microphones_snapshot();
    void refresh_microphones();
    void _rebuild_menu();
    void refresh_menu();  // UI thread; also the tooltip
    std::string tray_tooltip() const;
    std::string idle_text() const;
    void _set_tray_icon(const std::string& file_name);
    void _add_snippet();
    void _delete_snippet(const std::string& id, const std::string& trigger_phrase);
    void _confirm_delete_snippet(const std::string& id, const std::string& trigger_phrase);
    void _edit_vocabulary(const std::string& pick_from);  // UI thread
    void show_state_icon();  // any thread: white or busy, unless a recording shows its own
    void _on_recent(std::uint64_t id);     // tray thread
    void _retry_recent(std::uint64_t id);  // UI thread; waits for a running recording
    void run_waiting_retries();            // UI thread

    // ---- the event queue and its poll (tray.cpp, wiring.cpp) -----------------
    void _process_events();
    void arm_poll();
    void wake_poll();  // any thread
    EventRoutes routes();
    void add_delivery_routes(EventRoutes& routes);
    void hop_to_ui(const char* where, std::function<void()> fn);

    // ---- recording modes (recording_modes.cpp; UI thread) ---------------------
    void _start_recording();
    void _stop_recording();
    void _start_command_recording();
    void _stop_command_recording();
    void _start_friendly_recording();
    void _stop_friendly_recording();
    void _cancel_recording();
    // The completion handlers take the clip: it moves on to the job.
    void _on_recording_complete(AudioClip clip);
    void _on_command_recording_complete(AudioClip clip);
    void _on_friendly_recording_complete(AudioClip clip);
    void _on_audio_level(double level);
    // Audio thread: a segment of the running dictation, cut at a pause, goes
    // to a worker of its own; the recording reached its limit.
    void _on_segment(std::size_t index, AudioClip segment);
    void _on_recording_limit();
    // The recording's microphone went away while it ran (any thread).
    void _on_input_lost(const std::string& device);
    // Starts the recorder for a recording the handler has begun; when no
    // microphone delivers, ends the attempt with the "Microphone
    // unavailable" toast and returns false. UI thread.
    bool start_recorder(int max_seconds, bool segmented, const char* where);
    void _on_outside_hotkey(OutsideHotkey verb, bool command);
    void stop_current_recording();  // whichever mode records
    void stop_common();
    void complete_common();
    void restore_dictation_callback();
    void end_attempt();

    // ---- processing jobs (dictation.cpp, commands.cpp; worker threads) -------
    // `retry_of` names the Recent entry of the failed job being run again.
    using RetryOf = std::optional<std::uint64_t>;
    // A dictation of one clip: transcribed, then _finish_dictation.
    void _transcribe_async(AudioClip clip, RetryOf retry_of = std::nullopt);
    // One segment's transcription, retried once at once after a failure
    // that a second try may mend; its audio goes when the transcript is in.
    void transcribe_segment(const std::shared_ptr<DictationRun>& run, std::size_t index);
    // Waits for every segment, then joins the transcripts in order and runs
    // the text steps once over the whole; a failed segment sends the whole
    // dictation to Recent instead, and nothing is pasted.
    void _finish_dictation(const std::shared_ptr<DictationRun>& run, RetryOf retry_of);
    // Retry from Recent: the segments without a transcript are sent again.
    void retry_dictation(const std::shared_ptr<DictationRun>& run, RetryOf retry_of);
    void _process_command_async(AudioClip clip, std::string selected_text, RetryOf retry_of = std::nullopt);
    void _process_friendly_async(AudioClip clip, RetryOf retry_of = std::nullopt);
    bool _skip_silent_clip(const AudioClip& clip, const std::string& what, RetryOf retry_of);
    ServiceResult _transcribe_clip(const AudioClip& clip, const std::vector<std::string>& vocabulary = {});
    void _run_preset(const std::string& preset);
    void _run_preset_async(std::string selected_text, const std::string& preset, RetryOf retry_of = std::nullopt);
    std::optional<std::string> _check_snippet_trigger(const std::string& text) const;
    static std::optional<std::string> _detect_preset(const std::string& command);
    void spawn_job(const char* where, std::function<void()> job);
    void remember_result(const std::string& text, RetryOf retry_of);
    // A request failed: the job is kept for a retry from Recent, and the
    // "Error" toast says so.
    // `summary` names the failure in a few words for Recent; without
    // `offer_retry` the toast leaves out the hint to retry.
    void keep_for_retry(RetryJob job, const std::string& reason, RetryOf retry_of, const std::string& summary);
    void fail_with_retry(RetryJob job, const std::string& message, RetryOf retry_of, const std::string& summary,
                         bool offer_retry = true);
    // The same for a refused request (its text in the user's words) and for
    // a failure raised on the way.
    void fail_with_result(RetryJob job, const ServiceResult& r, RetryOf retry_of);
    void fail_with_error(RetryJob job, const std::exception& e, RetryOf retry_of);
    void report_error(const std::string& where, const std::string& message);
    // A job at work after a release: while any runs, the tray shows the busy
    // icon and the tooltip names what the newest step is doing.
    class Busy {
    public:
        Busy(QuindraApp& app, const char* doing);
        ~Busy();
        Busy(const Busy&) = delete;
        Busy& operator=(const Busy&) = delete;
        void now(const char* doing);
    private:
        QuindraApp& app_;
    };
    void set_busy_step(const char* doing, int jobs_change);
    void log_failure(const std::string& where, const std::string& message) const;

    // ---- first run and key entry (onboarding.cpp; UI thread) -----------------
    void _run_onboarding();
    void _set_groq_key_flow();
    void arm_onboarding();

    // ---- building and shared-state access (tray.cpp, wiring.cpp) -------------
    void build_recorder();
    void build_overlay();
    void start_watchdog();
    void adopt_own_clipboard();
    void load_snippet_list();
    void play_asset_sound(const std::string& file_name);
    void reset_listener();
    std::string current_hotkey() const;
    void set_recording_text(std::string text);
    void set_snippets(std::vector<Snippet> list);
    void set_vocabulary(Vocabulary v);
    void set_groq_key(std::optional<std::string> key);
    void set_listener(std::shared_ptr<HotkeyListener> listener);
    void set_target_language(std::optional<std::string> language);

    // ---- state ----------------------------------------------------------------
    // Set at construction and never changed: read from any thread.
    QWidget* root_;
    SileroVAD& vad_;
    ListenerFactory create_listener_;
    std::string assets_dir_;
    std::vector<std::pair<std::string, std::optional<std::string>>> language_options_;
    std::vector<std::pair<std::string, std::string>> hotkey_options_;

    // What the controller owns. The recorder and the overlay are made at
    // construction and used on the UI thread (the recorder is thread-safe
    // itself); Recent has a lock of its own.
    std::shared_ptr<VADRecorder> recorder_;
    std::shared_ptr<RecordingOverlay> overlay_;
    RecentList recent_;
    EventQueue event_queue_;  // any thread pushes, the UI thread drains
    EventRoutes routes_;      // UI thread
    TrayThread tray_thread_;
    QSystemTrayIcon* icon_ = nullptr;  // UI thread only
    std::unique_ptr<TrayMenu> menu_;   // UI thread only
    std::atomic<bool> menu_refresh_queued_{false};
    // The window the user was in when the tray menu last opened
    // (platform::last_outside_window; 0 where the menu takes no focus).
    std::atomic<std::uint64_t> menu_window_{0};
    std::atomic<bool> wake_queued_{false};  // a post()'s wake-up of the poll is on its way
    std::uint64_t poll_generation_ = 0;     // UI thread: the armed poll timer's number
    std::chrono::milliseconds poll_interval_{50};  // the longest a queued item waits
    bool draining_ = false;                 // UI thread: the poll is running handlers

    // The recording under way. UI thread only, but `active` (whether a
    // recording runs), which any thread reads.
    struct RecordingState {
        std::atomic<bool> active{false};
        bool command_mode = false;
        bool friendly_mode = false;
        std::string command_selected_text;  // the selection a voice command works on
        std::vector<std::uint64_t> waiting_retries;  // retries from Recent held until it ends
        // The listener's number of the recording its key began when this one
        // started: a reset at its end leaves a newer one the key began since.
        std::uint64_t listener_recording = 0;
        std::uint64_t window = 0;  // the window that had the focus when it started
        // A recording an outside press began, whose release is awaited.
        bool outside_held = false;
        std::int64_t outside_press_ns = 0;
    } rec_;

    // ---- results in recording order (delivery.cpp) ----------------------------
    // A recording's job gets a place when the recording ends; what it posts
    // (the paste above all) goes out only once every earlier recording's job
    // has ended, and its paste only into the window the recording began in.
    struct JobPlace {
        std::uint64_t seq = 0;
        std::uint64_t window = 0;  // 0: paste wherever the focus is
    };
    JobPlace take_job_place();  // UI thread, at a recording's end
    // Runs `job` on a worker in that place: its posts are held for their turn.
    void start_placed_job(const char* where, JobPlace place, std::function<void()> job);
    void finish_job_place(std::uint64_t seq);
    bool post_in_place(UiEvent& event);  // post() of a placed or menu job's thread
    void push_event(UiEvent event);      // onto the queue, now
    // A job started from the tray menu (Retry, an AI command): its paste goes
    // to the window the user was in when the menu opened, brought forward.
    void spawn_menu_job(const char* where, std::function<void()> job);
    // Whether the paste the job running on this thread posted will not land
    // where it was meant to (the focus left the recording's window, the menu's
    // window has gone, or the target has more rights than ours): the paste
    // handler then leaves the text on the clipboard and says so itself, and the
    // job's own toast is left out.
    static bool job_paste_diverted();
    struct Deliveries {
        std::mutex mutex;
        std::uint64_t next_seq = 0;  // the next place to give
        std::uint64_t next_due = 0;  // the place whose posts go out now
        std::map<std::uint64_t, std::vector<UiEvent>> held;
        std::set<std::uint64_t> done;  // ended, not yet due
    } deliveries_;

    // The segments of the dictation being recorded: set at its start and
    // taken by its completion on the UI thread, added to from the audio
    // thread, under run_mutex_. Null while no dictation records.
    std::shared_ptr<DictationRun> segment_run_;
    std::mutex run_mutex_;

    // Settings and lists shared with the workers and the tray thread, under
    // the controller lock mutex_: readers take a copy, or a snapshot of an
    // immutable list that is replaced whole. No other operation is called
    // while the lock is held.
    struct SharedState {
        std::optional<std::string> groq_key;
        std::optional<std::string> target_language;
        std::shared_ptr<const std::vector<Snippet>> snippets;
        std::shared_ptr<const Vocabulary> vocabulary;
        int busy_jobs = 0;       // jobs at work after their release
        std::string busy_doing;  // what the newest step of them does ("transcribing")
        std::string recording_text;
        std::shared_ptr<HotkeyListener> hotkey_listener;
        std::shared_ptr<const std::vector<AudioDeviceInfo>> microphones;  // as last listed
    } shared_;
    mutable std::mutex mutex_;
    DesktopKeys desktop_keys_;  // under mutex_
    std::shared_ptr<const void> desktop_keys_mark_ = std::make_shared<int>(0);  // under mutex_
    std::atomic<bool> cleanup_enabled_;
    std::atomic<std::int64_t> microphones_asked_ms_{0};  // when a new listing was last asked for
};

// The controller reference the hotkey callbacks read: empty until the
// controller is built, then set once.
QuindraApp* controller_ref();
void publish_controller(QuindraApp* app);

}  // namespace quindra
