// The microphone: one input stream open for the life of the process feeding a
// rolling one-second pre-buffer, and, between start() and stop(), a clip
// buffer judged block by block by the voice activity detector. Also the WAV
// encoding of a finished clip.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "quindra_win/audio/clip.h"
#include "quindra_win/audio/vad.h"
#include "quindra_win/config.h"

namespace quindra {

// A dictation may run this long; a recording kept as one clip (a voice
// command, friendly mode) SINGLE_CLIP_SECONDS.
constexpr int MAX_RECORDING_SECONDS = 15 * 60;
constexpr int SINGLE_CLIP_SECONDS = 60;
constexpr int MIN_RECORDING_SECONDS = 1;
// A segmented recording is cut at the first pause of at least
// SEGMENT_PAUSE_MS of non-speech after speech once the segment holds more
// than SEGMENT_MIN_SECONDS; a segment that reaches SEGMENT_MAX_SECONDS
// without one is cut at the quietest block of its last second.
constexpr int SEGMENT_MIN_SECONDS = 20;
constexpr int SEGMENT_PAUSE_MS = 400;
constexpr int SEGMENT_MAX_SECONDS = 60;
constexpr std::size_t RECORDER_BLOCK_FRAMES = 512;

// One input device as the audio system lists it.
struct AudioDeviceInfo {
    std::string name;
    int max_input_channels = 0;  // 0 when the device does not state it
    std::string id;               // what the user's choice is stored as (stable across restarts)
    std::string description;      // what the user sees
    bool selectable = false;      // offered in the Microphone menu
    bool is_monitor = false;      // what an output plays ("Monitor of ..."), not a microphone
};

// An open, running input stream; close() stops and closes it. lost(), when
// set, tells that the stream has ended for good (its device or its server
// went away), so the watchdog need not wait for the callbacks to stop.
// watch_lost(), when set, is handed a function to call (on any thread,
// holding no lock the recorder takes) once the stream is lost, so the
// watchdog looks at once instead of at its next check.
// set_prompt(), when set, chooses how the blocks come: promptly, each as it
// is captured (for a recording), or gathered, a few at a time, so the stream
// wakes a few times a second while only the pre-buffer listens. Either way
// every block comes, in order and with exactly the frames asked for. A
// stream starts gathered.
// device(), when set, tells the id (AudioDeviceInfo::id) of the device the
// stream records from now. watch_moved(), when set, is handed a function to
// call with the new device's id each time the audio system moves the stream
// to another device (its own device went away, say), on the stream's thread
// before any block from the new device.
struct AudioStreamHandle {
    std::function<void()> close;
    std::function<bool()> lost;
    std::function<void(std::function<void()>)> watch_lost;
    std::function<void(bool prompt)> set_prompt;
    std::function<std::string()> device;
    std::function<void(std::function<void(const std::string& device)>)> watch_moved;
};

// Called on the audio thread with channel 0 of each delivered buffer.
using AudioBlockSink = std::function<void(const float* samples, unsigned long frames)>;

// The recorder's view of the audio system. default_audio_system() is the
// real one (the sound server's client library on Linux, PortAudio on
// Windows); tests substitute device lists and streams of their own.
struct AudioSystem {
    // Index of the default input device; nullopt when there is none or the
    // query fails.
    std::function<std::optional<int>()> default_input_device;
    // Every device, in the audio system's order, indexed from 0.
    std::function<std::vector<AudioDeviceInfo>()> list_devices;
    // Opens and starts a mono float32 input stream with `frames_per_buffer`
    // frames per callback on `device` (nullopt: the default device). Throws
    // std::runtime_error with the audio system's message on failure.
    std::function<AudioStreamHandle(std::optional<int> device, int sample_rate,
                                    unsigned long frames_per_buffer, AudioBlockSink sink)>
        open_stream;
    // When the audio system has a server of its own and none answers: what is
    // missing, in plain words. Asked only once no input device was found;
    // may be left empty.
    std::function<std::optional<std::string>()> server_missing;
};

// This platform's audio system.
AudioSystem default_audio_system();

// The sound server's own client library (libpulse; PipeWire's pulse server
// speaks it too). Sources are listed in the server's order; a device's id is
// the source's name. The Linux audio system.
AudioSystem pulse_system();

// PortAudio, initialised on first use with the ALSA and JACK probing noise
// kept off standard error. The Windows audio system; a device's id is its
// name, and the input devices of the default host API are selectable.
AudioSystem portaudio_system();

// Keeps ALSA's and JACK's library diagnostics off standard error. Called by
// portaudio_system() before PortAudio is initialised; safe to call again.
void silence_audio_library_noise();

// Starts whatever initialisation the audio system needs (PortAudio probes
// its host APIs, which takes a good part of start-up) on a thread of its
// own, so it overlaps the rest of start-up; the first use of the audio
// system waits for it. Call on the main thread before other threads run.
void prepare_audio_system_in_background();

// Settings the controller leaves at their defaults.
struct RecorderOptions {
    int sample_rate = SAMPLE_RATE;
    bool auto_stop = false;
    int max_duration_seconds = MAX_RECORDING_SECONDS;
    int segment_min_seconds = SEGMENT_MIN_SECONDS;
    int segment_pause_ms = SEGMENT_PAUSE_MS;
    int segment_max_seconds = SEGMENT_MAX_SECONDS;
    AudioSystem audio = default_audio_system();
    // How long stop() and the watchdog wait for the audio system to stop and
    // close a stream before leaving it behind on its helper thread.
    std::chrono::milliseconds close_timeout{2000};
    // The watchdog: a stream is stalled when its first callback has not come
    // within first_callback_timeout of opening, or no callback has come for
    // callback_gap_timeout since the last one.
    std::chrono::milliseconds first_callback_timeout{3000};
    std::chrono::milliseconds callback_gap_timeout{500};
    // A reopen that fails is tried again after reopen_retry_first, then at
    // intervals doubling up to reopen_retry_max.
    std::chrono::milliseconds reopen_retry_first{500};
    std::chrono::milliseconds reopen_retry_max{10000};
    // While a chosen microphone is missing, how often the watchdog looks
    // whether it has come back.
    std::chrono::milliseconds chosen_device_poll{2000};
};

// How one recording goes: its cap (0: the recorder's max_duration_seconds)
// and whether it is handed over in segments cut at pauses.
struct RecordingPlan {
    int max_seconds = 0;
    bool segmented = false;
};

class VADRecorder {
public:
    using Block = AudioClip::Block;
    // Takes the clip: it is moved in, never copied.
    using ClipCallback = std::function<void(AudioClip)>;

    VADRecorder(SileroVAD& vad, std::int64_t silence_threshold_ms = 1500,
                ClipCallback on_recording_complete = {},
                std::function<void(double)> on_audio_level = {}, RecorderOptions options = {});
    ~VADRecorder();
    VADRecorder(const VADRecorder&) = delete;
    VADRecorder& operator=(const VADRecorder&) = delete;

    // For the end of the process: stops the watchdog thread and closes the
    // stream, so the microphone is let go and no audio thread of the system's
    // is still starting or ending while the process goes; the watchdog no
    // longer reopens it. The destructor does the same. UI thread.
    void shut_down();

    // Opens and starts the stream unless one is open. Throws std::runtime_error
    // ("No input audio device found", that no sound server runs, or the audio
    // system's error).
    void start_listening();

    // Begins a recording seeded with the pre-buffer; opens the stream if none
    // is open. Throws std::runtime_error, with nothing changed, when no
    // stream can be opened or the open one delivers no audio (its sound
    // server stopped answering): a recording never starts on stale audio.
    // UI thread.
    //
    // A recording stays with the device it began on. When that device goes
    // away while it runs (its stream ends, or stalls and cannot be opened on
    // it again, or the audio system moves the stream elsewhere) the
    // recording is interrupted: the flag goes down, the blocks so far stay
    // for stop(), and on_input_lost is told once. A new microphone chosen
    // meanwhile is followed.
    //
    // A segmented recording hands each segment to on_segment as it is cut,
    // on the audio thread, and keeps recording: once the segment holds more
    // than segment_min_seconds, at the first block that ends at least
    // segment_pause_ms of non-speech after speech (the segment ends in that
    // pause); at segment_max_seconds with no such pause, after the quietest
    // block of the segment's last second (never in the middle of a block).
    // The pre-buffer leads the first segment; stop() delivers the last.
    void start(RecordingPlan plan = {});

    // Ends the recording: waits until one second after start(), lowers the
    // flag, waits for the block the audio thread is adding (at most 20 ms),
    // closes the stream, hands the clip to
    // on_recording_complete (under the lock) and reopens the stream. The clip
    // buffer is emptied: the clip's blocks belong to the callback alone.
    // Returns a clip sharing those blocks (drop it to let them go), or
    // nullopt when no block was collected; a segmented recording that has
    // handed over segments always calls the callback, with the last segment
    // (possibly empty). The reopen may throw after the clip has been
    // delivered. UI thread.
    std::optional<AudioClip> stop();

    // Drops the running recording: the flag goes down and the clip buffer is
    // emptied; nothing is delivered and the stream keeps running, so the
    // pre-buffer does too. UI thread.
    void cancel();

    // A recording that start() began and neither stop() nor cancel() ended.
    bool started() const { return _started; }

    // stop() when the callback ended the recording (cap or auto-stop) and a
    // stream is open; otherwise nullopt.
    std::optional<AudioClip> check_and_stop_if_done();

    // The recording flag is up and a stream is open.
    bool recording_active() const;

    // The watchdog's check: when the open stream has stalled (no callbacks;
    // the audio server went away, say) or ended, or another microphone was
    // chosen, it logs that, closes the stream and opens it again. A
    // recording in progress keeps its clip and its flag. When the reopen
    // fails it retries on later calls at growing intervals, logging only the
    // first failure. Does nothing while stop() runs. Never throws. The slow
    // part (closing and opening) runs without any lock that start() or
    // stop() take, so it may run on any thread.
    void check_stream_health();

    // Runs check_stream_health() on a thread of the recorder's own, so a
    // sound server that does not answer never holds up the caller's thread.
    // It looks when something is due: a stream that reports its end, a new
    // microphone choice, the start of a recording, the moment the open
    // stream would count as stalled (before its first callback, and while a
    // recording runs), the next reopen try, the next look for a missing
    // microphone; and otherwise every `interval`, so a stream that stalls
    // while nothing is recorded is noticed within that. An idle healthy
    // stream thus costs one wake-up per interval, not a steady tick.
    void start_watchdog(std::chrono::milliseconds interval = std::chrono::milliseconds(2000));

    // The microphone to use: an AudioDeviceInfo id, or "" for the system
    // default. Takes effect at once: the watchdog thread reopens the stream
    // (or the next check does, without it). Any thread.
    void set_input_device(const std::string& id);
    std::string input_device() const;

    // The selectable input devices as last listed (at each stream opening
    // and on refresh_input_devices()). Any thread.
    std::vector<AudioDeviceInfo> input_devices() const;
    // Lists them again, on the watchdog thread when it runs (else at once),
    // then calls `done` there.
    void refresh_input_devices(std::function<void()> done = {});

    // Called, on the thread that opened the stream, when the chosen
    // microphone is missing and the system default is used instead (once
    // per loss), and when it is back in use.
    std::function<void()> on_input_fallback;
    std::function<void()> on_input_restored;

    // Told, once per recording, that the recording's device went away while
    // it ran, with the device's description (its id when it was not listed).
    // Called on the audio system's or the watchdog's thread with no lock of
    // the recorder held; must return quickly.
    std::function<void(const std::string& device)> on_input_lost;
    // The recording was interrupted so (until the next start()).
    bool input_lost() const { return _input_lost.load(); }

    // What a reopen by the watchdog came to; for the owner's thread to learn.
    enum class StreamOutcome { reopened, reopen_failed };
    std::function<void(StreamOutcome)> on_stream_outcome;

    // Called, on a worker, when the detector could not be loaded for a
    // recording: that recording goes on without its verdicts (no auto-stop,
    // no pauses found).
    std::function<void(const std::string&)> on_detector_failure;

    // Replaces the completion callback; safe from inside the running one.
    void set_on_recording_complete(ClipCallback cb) { on_recording_complete = std::move(cb); }

    // Set before recordings run (they are read on the audio thread):
    // on_segment receives each segment a segmented recording cuts, with its
    // index (0 for the first; the segment stop() delivers is the next);
    // on_limit is told, once per recording, that the recording reached its
    // cap and its flag is down (the clip grows no more until stop()). Both
    // are called on the audio thread with no lock of the recorder held, and
    // must return quickly.
    std::function<void(std::size_t index, AudioClip segment)> on_segment;
    std::function<void()> on_limit;

    // Samples recorded since start() (the pre-buffer seed not counted); the
    // running recording's cap in samples; segments cut so far. Any thread.
    std::int64_t recorded_samples() const { return _recorded.load(std::memory_order_relaxed); }
    std::int64_t limit_samples() const { return _limit_samples.load(std::memory_order_relaxed); }
    std::size_t segments_cut() const { return _segments_cut.load(); }

    // The stream callback: copies channel 0 into a block, feeds the
    // pre-buffer and, while recording, the level, the clip and the detector.
    void _audio_callback(const float* indata, unsigned long frames);

    // The device to open: the chosen one when it is listed; nullopt for the
    // default device, else the first device with input channels (logged).
    // Throws "No input audio device found".
    std::optional<int> _find_input_device();
    void _start_stream();

    // Observers, mostly for tests and benchmarks.
    bool stream_open() const;
    std::size_t pre_buffer_blocks() const;
    std::size_t pre_buffer_sample_count() const;
    std::vector<Block> pre_buffer_snapshot() const;
    std::size_t clip_blocks() const;
    // Blocks of the running (or last) recording the detector has judged.
    std::size_t judged_blocks() const;
    std::uint64_t callback_count() const { return _callbacks.load(); }
    // The wait before the next try of a reopen that failed (0 when none is due).
    std::chrono::milliseconds reopen_retry_interval() const;

    SileroVAD& vad;
    const int sample_rate;
    const std::int64_t silence_threshold_samples;
    ClipCallback on_recording_complete;
    std::function<void(double)> on_audio_level;
    const bool auto_stop;
    const std::int64_t max_samples;
    std::atomic<bool> is_recording{false};
    std::vector<Block> audio_buffer;
    std::int64_t silence_samples = 0;
    bool has_speech_started = false;
    std::int64_t total_samples = 0;

private:
    void _stream_block(const float* indata, unsigned long frames);
    // Under _lock: one detector verdict for the newest 512 samples.
    void _note_verdict(bool speech);
    // Under _lock: the segment to hand over now, if one is due.
    std::optional<std::pair<std::size_t, AudioClip>> _cut_segment_if_due();
    void _judge_block(const std::vector<float>& block);
    void _let_vad_go();
    void _close_stream();
    void _close_handle(AudioStreamHandle handle);
    void _watchdog_loop(std::chrono::milliseconds interval);
    // When the watchdog should look next, at the latest now + interval.
    std::chrono::steady_clock::time_point _next_check_due(std::chrono::milliseconds interval) const;
    // Has the watchdog look at once (it recomputes what is due).
    void _wake_watchdog();
    void _set_stream_prompt(bool prompt);
    void _note_devices(const std::vector<AudioDeviceInfo>& devices);
    // The recording's device is gone: the flag goes down, on_input_lost is
    // told. No lock held.
    void _interrupt_recording(const std::string& why);
    // The stream was moved to `device` by the audio system (its thread).
    void _stream_moved(std::uint64_t generation, const std::string& device);
    // A description of device `id` for the user: as last listed, else the id.
    std::string _describe_device(const std::string& id) const;
    // Empties the pre-buffer: what it holds came from a stream now gone.
    void _drop_pre_buffer();

    RecorderOptions _options;
    // Guards the stream bookkeeping below, held only briefly (never while
    // the audio system opens or closes a stream).
    mutable std::mutex _stream_mutex;
    std::optional<AudioStreamHandle> _stream;
    mutable std::mutex _lock;
    // Callbacks between their look at the recording flag and the end of
    // their share of the recording; stop() waits on _settle_cv for none.
    std::atomic<int> _blocks_in_flight{0};
    std::size_t _next_to_judge = 0;
    std::size_t _judged_count = 0;    // under _lock: blocks judged in this recording  // under _lock: the first block of the clip the detector has not seen
    bool _holds_vad = false;         // UI thread: start() holds the detector until the recording ends
    std::condition_variable _settle_cv;
    std::chrono::steady_clock::time_point _start_time{};
    std::chrono::duration<double> _min_duration{MIN_RECORDING_SECONDS};
    std::deque<Block> _pre_buffer;
    std::size_t _pre_buffer_total = 0;
    const std::int64_t _pre_buffer_samples;

    // Stream bookkeeping (under _stream_mutex), and what the callback
    // reports (atomics).
    std::atomic<std::uint64_t> _next_generation{0};
    std::atomic<std::uint64_t> _active_generation{0};  // callbacks of other streams are ignored
    std::atomic<std::uint64_t> _callbacks{0};
    std::atomic<std::int64_t> _last_callback_ns{0};
    std::uint64_t _callbacks_at_open = 0;
    std::chrono::steady_clock::time_point _opened_at{};
    bool _in_stop = false;
    bool _started = false;  // UI thread: set by start(), cleared by stop() and cancel()
    // The running recording (set by start(); read by the callback under
    // _lock): its plan, and how the current segment stands.
    bool _segmented = false;
    std::int64_t _segment_samples = 0;          // in audio_buffer
    bool _segment_speech = false;               // speech was heard in it
    std::int64_t _segment_silence = 0;          // non-speech since its last speech
    bool _limit_told = false;
    // The device the running recording records from (under _lock).
    std::string _recording_device;
    std::atomic<bool> _input_lost{false};
    // Set by the watchdog while it reopens on a newly chosen microphone: the
    // recording follows it.
    std::atomic<bool> _following_choice{false};
    std::atomic<std::int64_t> _recorded{0};
    std::atomic<std::int64_t> _limit_samples{0};
    std::atomic<std::size_t> _segments_cut{0};
    bool _reopen_pending = false;       // the stream is closed and reopening failed
    bool _reopen_failure_logged = false;
    std::chrono::steady_clock::time_point _next_reopen_try{};
    std::chrono::milliseconds _reopen_interval{0};
    std::string _chosen_device;          // "" = the system default
    bool _device_change = false;         // a new choice waits for the reopen
    bool _on_fallback = false;           // the chosen device is missing; the default is open
    std::chrono::steady_clock::time_point _next_device_poll{};
    std::vector<AudioDeviceInfo> _devices;  // selectable, as last listed

    // The watchdog thread.
    std::mutex _watchdog_mutex;
    std::condition_variable _watchdog_cv;
    bool _watchdog_stop = false;
    bool _watchdog_wake = false;
    std::vector<std::function<void()>> _watchdog_tasks;
    std::thread _watchdog;
    // Callback failures: the first of a run is logged with its trace.
    std::atomic<bool> _callback_failing{false};
    std::atomic<std::uint64_t> _callback_failures{0};
};

// A clip as a 16-bit PCM mono WAV file at SAMPLE_RATE (each sample times
// 32767 in single precision, truncated toward zero, saturated to 16 bits),
// written a piece at a time, on request, straight from the clip's blocks: an
// upload reads it as it goes out, so no copy of the whole file ever exists.
// The clip must outlive the stream.
class WavStream {
public:
    explicit WavStream(const AudioClip& audio);
    std::size_t size() const { return 44 + 2 * audio_.size(); }
    // Writes up to `n` bytes of the file from byte `offset` on into `out`;
    // returns how many (0 at or past the end). Any offset may be asked for.
    std::size_t read(std::size_t offset, char* out, std::size_t n) const;

private:
    const AudioClip& audio_;
    char header_[44];
    std::vector<std::size_t> block_starts_;  // each block's first sample
};

// The whole WAV file of a clip at once (for tests and files on disk).
std::string _audio_to_wav(const AudioClip& audio);

}  // namespace quindra
