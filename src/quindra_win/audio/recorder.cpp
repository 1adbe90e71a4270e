#include "quindra_win/audio/recorder.h"
#include "quindra_win/utils/workers.h"
#include "quindra_win/utils/trace.h"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <thread>

#include "quindra_win/utils/log.h"

namespace quindra {

namespace {

using Clock = std::chrono::steady_clock;

std::int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

std::string ms_text(std::chrono::milliseconds ms) { return std::to_string(ms.count()); }

}  // namespace

VADRecorder::VADRecorder(SileroVAD& vad_, std::int64_t silence_threshold_ms,
                         std::function<void(const AudioClip&)> on_complete, std::function<void(double)> on_level,
                         RecorderOptions options)
    : vad(vad_),
      sample_rate(options.sample_rate),
      silence_threshold_samples(silence_threshold_ms * options.sample_rate / 1000),
      on_recording_complete(std::move(on_complete)),
      on_audio_level(std::move(on_level)),
      auto_stop(options.auto_stop),
      max_samples(static_cast<std::int64_t>(options.max_duration_seconds) * options.sample_rate),
      _options(std::move(options)),
      _pre_buffer_samples(static_cast<std::int64_t>(1.0 * _options.sample_rate)) {}

VADRecorder::~VADRecorder() {
    // The stream normally lives as long as the process; a recorder that goes
    // away (tests, benchmarks) closes it so no callback reaches a dead object.
    shut_down();
}

void VADRecorder::shut_down() {
    {
        std::lock_guard lock(_watchdog_mutex);
        _watchdog_stop = true;
    }
    _watchdog_cv.notify_all();
    if (_watchdog.joinable()) _watchdog.join();
    try {
        _close_stream();
    } catch (...) {
    }
    _active_generation.store(0);
}

// ---- the stream callback ------------------------------------------------------

void VADRecorder::_stream_block(const float* indata, unsigned long frames) {
    _callbacks.fetch_add(1, std::memory_order_relaxed);
    _last_callback_ns.store(now_ns(), std::memory_order_relaxed);
    try {
        _audio_callback(indata, frames);
        if (_callback_failing.exchange(false, std::memory_order_relaxed)) {
            log_line("[Audio] Audio callback working again after " +
                     std::to_string(_callback_failures.exchange(0)) + " failed blocks");
        }
    } catch (...) {
        // The stream keeps running: the failed block has reached the buffers
        // it reached, the next block is handled afresh. Only the first
        // failure of a run is logged, so a detector that fails on every
        // block does not flood the log.
        _callback_failures.fetch_add(1, std::memory_order_relaxed);
        if (!_callback_failing.exchange(true, std::memory_order_relaxed))
            log_exception("[Audio] audio callback", std::current_exception());
    }
}

void VADRecorder::_audio_callback(const float* indata, unsigned long frames) {
    Block block = std::make_shared<const std::vector<float>>(indata, indata + frames);
    {
        std::lock_guard lock(_lock);
        _pre_buffer.push_back(block);
        _pre_buffer_total += frames;
        while (static_cast<std::int64_t>(_pre_buffer_total) > _pre_buffer_samples && !_pre_buffer.empty()) {
            _pre_buffer_total -= _pre_buffer.front()->size();
            _pre_buffer.pop_front();
        }
    }
    if (!is_recording.load()) return;

    if (on_audio_level) {
        double sum = 0.0;
        for (float s : *block) sum += static_cast<double>(s) * s;
        const double rms = frames ? std::sqrt(sum / static_cast<double>(frames)) : 0.0;
        on_audio_level(std::min(1.0, 10.0 * rms));
    }

    std::lock_guard lock(_lock);
    audio_buffer.push_back(block);
    total_samples += static_cast<std::int64_t>(frames);
    if (total_samples >= max_samples) {
        is_recording.store(false);
        return;
    }
    std::size_t offset = 0;
    for (; offset + SileroVAD::BLOCK_SAMPLES <= frames; offset += SileroVAD::BLOCK_SAMPLES) {
        if (vad.is_speech({block->data() + offset, SileroVAD::BLOCK_SAMPLES})) {
            has_speech_started = true;
            silence_samples = 0;
        } else if (has_speech_started) {
            silence_samples += SileroVAD::BLOCK_SAMPLES;
        }
    }
    const std::size_t remainder = frames - offset;
    if (has_speech_started && remainder > 0 && silence_samples > 0)
        silence_samples += static_cast<std::int64_t>(remainder);
    if (auto_stop && has_speech_started && silence_samples >= silence_threshold_samples) is_recording.store(false);
}

// ---- stream opening and closing -------------------------------------------------

void VADRecorder::_note_devices(const std::vector<AudioDeviceInfo>& devices) {
    std::vector<AudioDeviceInfo> selectable;
    for (const auto& d : devices)
        if (d.selectable) selectable.push_back(d);
    std::lock_guard lock(_stream_mutex);
    _devices = std::move(selectable);
}

std::optional<int> VADRecorder::_find_input_device() {
    std::string chosen;
    bool was_fallback;
    {
        std::lock_guard lock(_stream_mutex);
        chosen = _chosen_device;
        was_fallback = _on_fallback;
    }
    if (!chosen.empty()) {
        const auto devices = _options.audio.list_devices();
        _note_devices(devices);
        for (std::size_t i = 0; i < devices.size(); ++i) {
            if (devices[i].id != chosen || devices[i].max_input_channels <= 0) continue;
            {
                std::lock_guard lock(_stream_mutex);
                _on_fallback = false;
            }
            if (was_fallback) {
                log_line("[Audio] Microphone available again: " + devices[i].description);
                if (on_input_restored) on_input_restored();
            }
            return static_cast<int>(i);
        }
        {
            std::lock_guard lock(_stream_mutex);
            _on_fallback = true;
            _next_device_poll = Clock::now() + _options.chosen_device_poll;
        }
        if (!was_fallback) {
            log_line("[Audio] Microphone \"" + chosen + "\" unavailable; using the system default");
            if (on_input_fallback) on_input_fallback();
        }
    } else {
        std::lock_guard lock(_stream_mutex);
        _on_fallback = false;
    }

    std::optional<int> def;
    try {
        def = _options.audio.default_input_device();
    } catch (const std::exception&) {
        def.reset();
    }
    if (def) return std::nullopt;
    const auto devices = _options.audio.list_devices();
    for (std::size_t i = 0; i < devices.size(); ++i) {
        if (devices[i].max_input_channels > 0) {
            log_line("[Audio] Using input device " + std::to_string(i) + ": " + devices[i].name);
            return static_cast<int>(i);
        }
    }
    throw std::runtime_error("No input audio device found");
}

// Opens a stream (the slow part, with no lock held) and installs it, unless
// another thread installed one meanwhile: then the new one is closed again.
void VADRecorder::_start_stream() {
    const std::optional<int> device = _find_input_device();
    const std::uint64_t gen = _next_generation.fetch_add(1) + 1;
    AudioStreamHandle handle = _options.audio.open_stream(
        device, sample_rate, RECORDER_BLOCK_FRAMES, [this, gen](const float* samples, unsigned long frames) {
            if (_active_generation.load(std::memory_order_acquire) != gen) return;
            _stream_block(samples, frames);
        });
    std::optional<AudioStreamHandle> surplus;
    std::function<void(std::function<void()>)> watch_lost;
    {
        std::lock_guard lock(_stream_mutex);
        if (_stream) {
            surplus = std::move(handle);
        } else {
            watch_lost = handle.watch_lost;
            _stream = std::move(handle);
            _callbacks_at_open = _callbacks.load();
            _opened_at = Clock::now();
            _device_change = false;
            _active_generation.store(gen, std::memory_order_release);
        }
    }
    if (surplus) _close_handle(std::move(*surplus));
    // A stream (re)opened while a recording runs serves the recording.
    if (!surplus && is_recording.load()) _set_stream_prompt(true);
    // A stream that ends has the watchdog look at once. Only the installed
    // stream's notice counts: the watchdog then asks that stream.
    if (watch_lost) watch_lost([this] { _wake_watchdog(); });
}

void VADRecorder::start_listening() {
    {
        std::lock_guard lock(_stream_mutex);
        if (_stream) return;
    }
    _start_stream();
}

bool VADRecorder::stream_open() const {
    std::lock_guard lock(_stream_mutex);
    return _stream.has_value();
}

void VADRecorder::_close_stream() {
    std::optional<AudioStreamHandle> handle;
    {
        std::lock_guard lock(_stream_mutex);
        if (!_stream) return;
        handle = std::move(_stream);
        _stream.reset();
        _active_generation.store(0);
    }
    _close_handle(std::move(*handle));
}

// Stops and closes a stream on a helper thread and waits at most
// close_timeout for it. An audio system that never returns from its stop
// (a sound server that hangs, say) then costs the caller that long once:
// the stream is forgotten, its late callbacks are ignored, and the helper
// thread is left behind with it. A failure to stop or close is logged.
void VADRecorder::_close_handle(AudioStreamHandle handle) {
    if (!handle.close) return;
    struct Waiter {
        std::mutex m;
        std::condition_variable cv;
        bool done = false;
        std::exception_ptr error;
    };
    auto waiter = std::make_shared<Waiter>();
    run_on_worker([waiter, close = std::move(handle.close)]() noexcept {
        std::exception_ptr error;
        try {
            close();
        } catch (...) {
            error = std::current_exception();
        }
        std::lock_guard lock(waiter->m);
        waiter->done = true;
        waiter->error = error;
        waiter->cv.notify_all();
    });

    std::unique_lock lock(waiter->m);
    if (!waiter->cv.wait_for(lock, _options.close_timeout, [&] { return waiter->done; })) {
        log_line("[Audio] The input stream did not close within " + ms_text(_options.close_timeout) +
                 " ms; leaving it behind");
        return;
    }
    if (waiter->error) log_exception("[Audio] closing the input stream", waiter->error);
}

// ---- recording ------------------------------------------------------------------

void VADRecorder::start() {
    vad.reset();
    silence_samples = 0;
    has_speech_started = false;
    total_samples = 0;
    _start_time = Clock::now();
    {
        std::lock_guard lock(_lock);
        audio_buffer.assign(_pre_buffer.begin(), _pre_buffer.end());
        // Room for a whole capped recording, so the callback's appends do
        // not reallocate while it holds the lock.
        const std::size_t blocks = static_cast<std::size_t>(max_samples / RECORDER_BLOCK_FRAMES) + 2;
        audio_buffer.reserve(audio_buffer.size() + blocks);
    }
    is_recording.store(true);
    _started = true;
    start_listening();
    _set_stream_prompt(true);
    // While recording, a stall is looked for as soon as it could be one.
    _wake_watchdog();
}

void VADRecorder::cancel() {
    is_recording.store(false);
    _started = false;
    _set_stream_prompt(false);
    std::lock_guard lock(_lock);
    audio_buffer.clear();
}

// A recording needs each block as it is captured (the level meter, the
// speech detector, and the last blocks before stop() closes the stream);
// the pre-buffer alone does not, and a gathered stream wakes the process a
// quarter as often.
void VADRecorder::_set_stream_prompt(bool prompt) {
    std::function<void(bool)> set;
    {
        std::lock_guard lock(_stream_mutex);
        if (_stream) set = _stream->set_prompt;
    }
    if (!set) return;
    try {
        set(prompt);
    } catch (...) {
        log_exception("[Audio] input stream timing", std::current_exception());
    }
}

std::optional<AudioClip> VADRecorder::stop() {
    // Only a recording that start() began has a clip to deliver: whatever
    // the clip buffer still holds belongs to an earlier recording.
    if (!_started) return std::nullopt;
    _started = false;
    {
        std::lock_guard lock(_stream_mutex);
        _in_stop = true;
    }
    struct ClearFlag {
        VADRecorder& r;
        ~ClearFlag() {
            std::lock_guard lock(r._stream_mutex);
            r._in_stop = false;
        }
    } clear{*this};

    const auto elapsed = Clock::now() - _start_time;
    if (elapsed < _min_duration)
        std::this_thread::sleep_for(std::chrono::duration_cast<Clock::duration>(_min_duration - elapsed));
    is_recording.store(false);
    trace_mark("flag_lowered");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    trace_mark("settled");
    _close_stream();
    trace_mark("stream_closed");

    std::optional<AudioClip> clip;
    std::exception_ptr callback_error;
    {
        std::lock_guard lock(_lock);
        if (!audio_buffer.empty()) {
            std::size_t n = 0;
            for (const Block& b : audio_buffer) n += b->size();
            clip.emplace();
            clip->reserve(n);
            for (const Block& b : audio_buffer) clip->insert(clip->end(), b->begin(), b->end());
            // A copy: the running callback may replace on_recording_complete.
            auto callback = on_recording_complete;
            trace_mark("clip_joined");
            if (callback) {
                try {
                    callback(*clip);
                } catch (...) {
                    callback_error = std::current_exception();
                }
            }
        }
    }
    // The stream comes back even when the completion callback failed, so
    // the pre-buffer keeps running; the failure then goes to the caller.
    try {
        start_listening();
        trace_mark("stream_reopened");
    } catch (...) {
        {
            // The caller hears of this failure; the watchdog tries again.
            std::lock_guard lock(_stream_mutex);
            _reopen_pending = true;
            _reopen_failure_logged = true;
            _reopen_interval = _options.reopen_retry_first;
            _next_reopen_try = Clock::now() + _reopen_interval;
        }
        if (callback_error) log_exception("[Audio] completion callback", callback_error);
        throw;
    }
    if (callback_error) std::rethrow_exception(callback_error);
    return clip;
}

std::optional<AudioClip> VADRecorder::check_and_stop_if_done() {
    if (!is_recording.load() && stream_open()) return stop();
    return std::nullopt;
}

bool VADRecorder::recording_active() const { return is_recording.load() && stream_open(); }

// ---- the watchdog -----------------------------------------------------------------

void VADRecorder::check_stream_health() {
    try {
        const auto now = Clock::now();
        bool retry = false, poll_devices = false;
        std::optional<AudioStreamHandle> old;
        std::string chosen;
        {
            std::lock_guard lock(_stream_mutex);
            if (_in_stop) return;
            chosen = _chosen_device;
            auto take = [&] {
                old = std::move(_stream);
                _stream.reset();
                _active_generation.store(0);
            };
            if (!_stream) {
                if (!_reopen_pending || now < _next_reopen_try) return;
                retry = true;
            } else if (_device_change) {
                log_line("[Audio] Switching the input stream to " +
                         (chosen.empty() ? std::string("the system default") : "\"" + chosen + "\""));
                take();
            } else if (_stream->lost && _stream->lost()) {
                log_line("[Audio] The input stream ended; reopening it");
                take();
            } else {
                std::chrono::milliseconds quiet{0};
                bool stalled;
                if (_callbacks.load() == _callbacks_at_open) {
                    quiet = std::chrono::duration_cast<std::chrono::milliseconds>(now - _opened_at);
                    stalled = quiet > _options.first_callback_timeout;
                } else {
                    quiet = std::chrono::milliseconds((now_ns() - _last_callback_ns.load()) / 1000000);
                    stalled = quiet > _options.callback_gap_timeout;
                }
                if (stalled) {
                    log_line("[Audio] No audio from the input stream for " + ms_text(quiet) + " ms; reopening it");
                    take();
                } else if (_on_fallback && !chosen.empty() && now >= _next_device_poll) {
                    poll_devices = true;
                    _next_device_poll = now + _options.chosen_device_poll;
                } else {
                    return;
                }
            }
        }
        if (poll_devices) {
            // Has the chosen microphone come back? Then the next check switches to it.
            const auto devices = _options.audio.list_devices();
            _note_devices(devices);
            for (const auto& d : devices) {
                if (d.id == chosen && d.max_input_channels > 0) {
                    std::lock_guard lock(_stream_mutex);
                    _device_change = true;
                }
            }
            return;
        }
        if (old) _close_handle(std::move(*old));
        try {
            _start_stream();
            bool after_failure;
            {
                std::lock_guard lock(_stream_mutex);
                after_failure = _reopen_failure_logged;
                _reopen_pending = false;
                _reopen_failure_logged = false;
                _reopen_interval = std::chrono::milliseconds(0);
            }
            if (retry || after_failure) log_line("[Audio] Input stream reopened");
            if (on_stream_outcome) on_stream_outcome(StreamOutcome::reopened);
        } catch (...) {
            bool first_failure;
            {
                std::lock_guard lock(_stream_mutex);
                first_failure = !_reopen_failure_logged;
                _reopen_failure_logged = true;
                _reopen_pending = true;
                _reopen_interval = _reopen_interval.count() == 0
                                       ? _options.reopen_retry_first
                                       : std::min(_options.reopen_retry_max, 2 * _reopen_interval);
                _next_reopen_try = Clock::now() + _reopen_interval;
            }
            // Logged once, not on every try.
            if (first_failure) log_exception("[Audio] reopening the input stream", std::current_exception());
            if (on_stream_outcome) on_stream_outcome(StreamOutcome::reopen_failed);
        }
    } catch (...) {
        log_exception("[Audio] stream health check", std::current_exception());
    }
}

// ---- the watchdog thread and the microphone choice -------------------------------

void VADRecorder::start_watchdog(std::chrono::milliseconds interval) {
    std::lock_guard lock(_watchdog_mutex);
    if (_watchdog.joinable()) return;
    _watchdog = std::thread([this, interval] { _watchdog_loop(interval); });
}

Clock::time_point VADRecorder::_next_check_due(std::chrono::milliseconds interval) const {
    const auto now = Clock::now();
    Clock::time_point due = now + interval;
    auto sooner = [&](Clock::time_point t) { due = std::min(due, t); };
    // The checks compare whole milliseconds and want more than the limit.
    constexpr auto margin = std::chrono::milliseconds(2);
    {
        std::lock_guard lock(_stream_mutex);
        if (_in_stop) {
            // stop() reopens the stream itself.
        } else if (!_stream) {
            if (_reopen_pending) sooner(_next_reopen_try);
        } else if (_device_change) {
            sooner(now);
        } else {
            if (_callbacks.load() == _callbacks_at_open) {
                sooner(_opened_at + _options.first_callback_timeout + margin);
            } else if (is_recording.load()) {
                const Clock::time_point last{
                    std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(_last_callback_ns.load()))};
                sooner(last + _options.callback_gap_timeout + margin);
            }
            if (_on_fallback && !_chosen_device.empty()) sooner(_next_device_poll);
        }
    }
    // Never a busy loop, whatever is overdue.
    return std::max(due, now + std::chrono::milliseconds(5));
}

void VADRecorder::_wake_watchdog() {
    {
        std::lock_guard lock(_watchdog_mutex);
        _watchdog_wake = true;
    }
    _watchdog_cv.notify_all();
}

// The watchdog's mutex is never held while another lock is taken: the
// stream's notice of its end comes from the audio system's thread holding
// that system's own lock.
void VADRecorder::_watchdog_loop(std::chrono::milliseconds interval) {
    std::unique_lock lock(_watchdog_mutex);
    while (!_watchdog_stop) {
        lock.unlock();
        const auto due = _next_check_due(interval);
        lock.lock();
        _watchdog_cv.wait_until(lock, due,
                                [&] { return _watchdog_stop || _watchdog_wake || !_watchdog_tasks.empty(); });
        if (_watchdog_stop) break;
        _watchdog_wake = false;
        auto tasks = std::move(_watchdog_tasks);
        _watchdog_tasks.clear();
        lock.unlock();
        for (auto& task : tasks) {
            try {
                task();
            } catch (...) {
                log_exception("[Audio] watchdog task", std::current_exception());
            }
        }
        check_stream_health();
        lock.lock();
    }
}

void VADRecorder::set_input_device(const std::string& id) {
    {
        std::lock_guard lock(_stream_mutex);
        if (id == _chosen_device) return;
        _chosen_device = id;
        _on_fallback = false;
        _device_change = _stream.has_value();
    }
    _wake_watchdog();
}

std::string VADRecorder::input_device() const {
    std::lock_guard lock(_stream_mutex);
    return _chosen_device;
}

std::vector<AudioDeviceInfo> VADRecorder::input_devices() const {
    std::lock_guard lock(_stream_mutex);
    return _devices;
}

void VADRecorder::refresh_input_devices(std::function<void()> done) {
    auto task = [this, done = std::move(done)] {
        try {
            _note_devices(_options.audio.list_devices());
        } catch (...) {
            // The server does not answer: the last list stays.
        }
        if (done) done();
    };
    {
        std::lock_guard lock(_watchdog_mutex);
        if (_watchdog.joinable() && !_watchdog_stop) {
            _watchdog_tasks.push_back(std::move(task));
            _watchdog_cv.notify_all();
            return;
        }
    }
    task();
}

// ---- observers ------------------------------------------------------------------

std::size_t VADRecorder::pre_buffer_blocks() const {
    std::lock_guard lock(_lock);
    return _pre_buffer.size();
}

std::size_t VADRecorder::pre_buffer_sample_count() const {
    std::lock_guard lock(_lock);
    return _pre_buffer_total;
}

std::vector<VADRecorder::Block> VADRecorder::pre_buffer_snapshot() const {
    std::lock_guard lock(_lock);
    return {_pre_buffer.begin(), _pre_buffer.end()};
}

std::size_t VADRecorder::clip_blocks() const {
    std::lock_guard lock(_lock);
    return audio_buffer.size();
}

// ---- WAV ------------------------------------------------------------------------

namespace {

inline char* put_u32(char* p, std::uint32_t v) {
    p[0] = static_cast<char>(v & 0xff);
    p[1] = static_cast<char>((v >> 8) & 0xff);
    p[2] = static_cast<char>((v >> 16) & 0xff);
    p[3] = static_cast<char>((v >> 24) & 0xff);
    return p + 4;
}

inline char* put_u16(char* p, std::uint16_t v) {
    p[0] = static_cast<char>(v & 0xff);
    p[1] = static_cast<char>((v >> 8) & 0xff);
    return p + 2;
}

inline std::int16_t to_pcm16(float s) {
    const float scaled = s * 32767.0f;  // single precision
    // Truncate toward zero, then saturate; NaN becomes 0.
    if (!(scaled == scaled)) return 0;
    if (scaled >= 32767.0f) return 32767;
    if (scaled <= -32768.0f) return -32768;
    return static_cast<std::int16_t>(scaled);
}

}  // namespace

std::string _audio_to_wav(const AudioClip& audio) {
    const std::uint32_t data_size = static_cast<std::uint32_t>(audio.size() * 2);
    std::string out(44 + static_cast<std::size_t>(data_size), '\0');
    char* p = out.data();
    std::memcpy(p, "RIFF", 4);
    p = put_u32(p + 4, 36 + data_size);
    std::memcpy(p, "WAVEfmt ", 8);
    p = put_u32(p + 8, 16);
    p = put_u16(p, 1);
    p = put_u16(p, 1);
    p = put_u32(p, static_cast<std::uint32_t>(SAMPLE_RATE));
    p = put_u32(p, static_cast<std::uint32_t>(SAMPLE_RATE) * 2);
    p = put_u16(p, 2);
    p = put_u16(p, 16);
    std::memcpy(p, "data", 4);
    p = put_u32(p + 4, data_size);
    for (float s : audio) p = put_u16(p, static_cast<std::uint16_t>(to_pcm16(s)));
    return out;
}

}  // namespace quindra
