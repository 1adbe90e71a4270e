// The recorder: the stream callback (pre-buffer and recording), and the
// recording's start, stop and cancel. The stream's opening and closing are in
// recorder_stream.cpp, the watchdog in recorder_watchdog.cpp, the WAV writer
// in wav.cpp.
#include "quindra_win/audio/recorder.h"
#include "quindra_win/audio/recorder_clock.h"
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

using namespace recorder_clock;

VADRecorder::VADRecorder(SileroVAD& vad_, std::int64_t silence_threshold_ms,
                         ClipCallback on_complete, std::function<void(double)> on_level,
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
    // The recording's share of a block begins with the look at the flag
    // and ends with the block in the clip: stop() waits for the one in
    // between, if any, instead of a fixed settling time.
    _blocks_in_flight.fetch_add(1);
    struct InFlight {
        VADRecorder& r;
        ~InFlight() {
            {
                std::lock_guard lock(r._lock);
                r._blocks_in_flight.fetch_sub(1);
            }
            r._settle_cv.notify_all();
        }
    } in_flight{*this};
    if (!is_recording.load()) return;

    if (on_audio_level) {
        double sum = 0.0;
        for (float s : *block) sum += static_cast<double>(s) * s;
        const double rms = frames ? std::sqrt(sum / static_cast<double>(frames)) : 0.0;
        on_audio_level(std::min(1.0, 10.0 * rms));
    }

    std::optional<std::pair<std::size_t, AudioClip>> segment;
    bool limit_reached = false;
    {
        std::lock_guard lock(_lock);
        audio_buffer.push_back(block);
        total_samples += static_cast<std::int64_t>(frames);
        _segment_samples += static_cast<std::int64_t>(frames);
        _recorded.store(total_samples, std::memory_order_relaxed);
        if (total_samples >= _limit_samples.load(std::memory_order_relaxed)) {
            is_recording.store(false);
            limit_reached = !_limit_told;
            _limit_told = true;
        } else {
            // The detector loads when the recording starts: the blocks that
            // came before it was ready are judged, in order, as soon as it is.
            if (vad.ready())
                while (_next_to_judge < audio_buffer.size() && is_recording.load())
                    _judge_block(*audio_buffer[_next_to_judge++]);
            if (_segmented) segment = _cut_segment_if_due();
        }
    }
    // Outside the lock: the owner starts the segment's transcription.
    if (segment && on_segment) on_segment(segment->first, std::move(segment->second));
    if (limit_reached && on_limit) on_limit();
}

void VADRecorder::_note_verdict(bool speech) {
    if (speech) {
        has_speech_started = true;
        silence_samples = 0;
        _segment_speech = true;
        _segment_silence = 0;
        return;
    }
    if (has_speech_started) silence_samples += SileroVAD::BLOCK_SAMPLES;
    if (_segment_speech) _segment_silence += SileroVAD::BLOCK_SAMPLES;
}

// Under _lock: the detector's verdicts on one block of the clip.
void VADRecorder::_judge_block(const std::vector<float>& block) {
    ++_judged_count;
    const std::size_t frames = block.size();
    std::size_t offset = 0;
    for (; offset + SileroVAD::BLOCK_SAMPLES <= frames; offset += SileroVAD::BLOCK_SAMPLES)
        _note_verdict(vad.is_speech({block.data() + offset, SileroVAD::BLOCK_SAMPLES}));
    const std::size_t remainder = frames - offset;
    if (has_speech_started && remainder > 0 && silence_samples > 0)
        silence_samples += static_cast<std::int64_t>(remainder);
    if (remainder > 0 && _segment_speech && _segment_silence > 0)
        _segment_silence += static_cast<std::int64_t>(remainder);
    if (auto_stop && has_speech_started && silence_samples >= silence_threshold_samples) is_recording.store(false);
}

std::optional<std::pair<std::size_t, AudioClip>> VADRecorder::_cut_segment_if_due() {
    const std::int64_t min_samples = std::int64_t(_options.segment_min_seconds) * sample_rate;
    const std::int64_t pause_samples = std::int64_t(_options.segment_pause_ms) * sample_rate / 1000;
    const std::int64_t max_segment = std::int64_t(_options.segment_max_seconds) * sample_rate;
    std::size_t cut;  // blocks handed over
    if (_segment_samples > min_samples && _segment_speech && _segment_silence >= pause_samples) {
        cut = audio_buffer.size();  // the segment ends in the pause
    } else if (_segment_samples >= max_segment) {
        // No pause came: after the quietest block of the last second, so
        // the cut falls where the speech is softest.
        std::size_t first = audio_buffer.size();
        std::int64_t span = 0;
        while (first > 1 && span < sample_rate) span += static_cast<std::int64_t>(audio_buffer[--first]->size());
        double quietest = std::numeric_limits<double>::infinity();
        cut = audio_buffer.size();
        for (std::size_t i = first; i < audio_buffer.size(); ++i) {
            double energy = 0.0;
            for (float v : *audio_buffer[i]) energy += static_cast<double>(v) * v;
            energy /= static_cast<double>(std::max<std::size_t>(1, audio_buffer[i]->size()));
            if (energy < quietest) quietest = energy, cut = i + 1;
        }
    } else {
        return std::nullopt;
    }
    std::vector<Block> taken(std::make_move_iterator(audio_buffer.begin()),
                             std::make_move_iterator(audio_buffer.begin() + static_cast<std::ptrdiff_t>(cut)));
    audio_buffer.erase(audio_buffer.begin(), audio_buffer.begin() + static_cast<std::ptrdiff_t>(cut));
    _next_to_judge = _next_to_judge > cut ? _next_to_judge - cut : 0;
    _segment_samples = 0;
    for (const Block& b : audio_buffer) _segment_samples += static_cast<std::int64_t>(b->size());
    // What stays (after a cut without a pause) is judged afresh with the next blocks.
    _segment_speech = false;
    _segment_silence = 0;
    const std::size_t index = _segments_cut.fetch_add(1);
    return std::pair<std::size_t, AudioClip>(index, AudioClip(std::move(taken)));
}

// ---- recording ------------------------------------------------------------------

void VADRecorder::start(RecordingPlan plan) {
    // The stream first: a recording begins only on one that delivers, and
    // never on a pre-buffer left over from a stream that has gone.
    std::function<bool()> lost;
    {
        std::lock_guard lock(_stream_mutex);
        if (_stream) lost = _stream->lost;
    }
    if (lost && lost()) {
        log_line("[Audio] The input stream ended; opening it again");
        _close_stream();
        _drop_pre_buffer();
    }
    start_listening();
    std::function<std::string()> device;
    std::string stalled;
    {
        std::lock_guard lock(_stream_mutex);
        const auto now = Clock::now();
        if (!_stream) {
            stalled = "the input stream is closed";
        } else if (_callbacks.load() == _callbacks_at_open) {
            if (now - _opened_at > _options.first_callback_timeout) stalled = "the input stream has delivered no audio";
        } else if (now_ns() - _last_callback_ns.load() > std::chrono::nanoseconds(_options.callback_gap_timeout).count()) {
            stalled = "the input stream has stopped delivering audio";
        }
        if (_stream) device = _stream->device;
    }
    if (!stalled.empty()) {
        log_line("[Audio] Recording not started: " + stalled);
        _wake_watchdog();
        throw std::runtime_error("No audio from the microphone: the sound server does not deliver any");
    }
    std::string device_id;
    if (device) {
        try {
            device_id = device();
        } catch (...) {
        }
    }

    // Held until the recording ends; loaded on a worker when it is not.
    vad.acquire([this](const std::string& why) {
        if (on_detector_failure) on_detector_failure(why);
    });
    _holds_vad = true;
    vad.reset();
    silence_samples = 0;
    has_speech_started = false;
    total_samples = 0;
    _start_time = Clock::now();
    {
        std::lock_guard lock(_lock);
        _segmented = plan.segmented;
        _limit_samples.store(plan.max_seconds > 0 ? std::int64_t(plan.max_seconds) * sample_rate : max_samples);
        _recorded.store(0);
        _segments_cut.store(0);
        _limit_told = false;
        _recording_device = device_id;
        _input_lost.store(false);
        _segment_speech = false;
        _segment_silence = 0;
        audio_buffer.assign(_pre_buffer.begin(), _pre_buffer.end());
        _segment_samples = 0;
        for (const Block& b : audio_buffer) _segment_samples += static_cast<std::int64_t>(b->size());
        _next_to_judge = audio_buffer.size();  // the seed is not judged
        _judged_count = 0;
        // Room for the whole clip (or segment), so the callback's appends do
        // not reallocate while it holds the lock.
        const std::int64_t most = _segmented ? std::min(_limit_samples.load(),
                                                        std::int64_t(_options.segment_max_seconds) * sample_rate)
                                             : _limit_samples.load();
        const std::size_t blocks = static_cast<std::size_t>(most / std::int64_t(RECORDER_BLOCK_FRAMES)) + 2;
        audio_buffer.reserve(audio_buffer.size() + blocks);
    }
    is_recording.store(true);
    _started = true;
    _set_stream_prompt(true);
    // While recording, a stall is looked for as soon as it could be one.
    _wake_watchdog();
}

void VADRecorder::_let_vad_go() {
    if (!_holds_vad) return;
    _holds_vad = false;
    vad.release();
}

void VADRecorder::cancel() {
    is_recording.store(false);
    _started = false;
    _let_vad_go();
    _set_stream_prompt(false);
    std::lock_guard lock(_lock);
    audio_buffer = std::vector<Block>();
    _segment_samples = 0;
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
    {
        // The block the audio thread was adding when the flag went down goes
        // in; a later one sees the flag. Bounded by the old settling time.
        std::unique_lock lock(_lock);
        _settle_cv.wait_for(lock, std::chrono::milliseconds(20), [this] { return _blocks_in_flight.load() == 0; });
    }
    trace_mark("settled");
    _let_vad_go();
    _close_stream();
    trace_mark("stream_closed");

    std::optional<AudioClip> clip;
    std::exception_ptr callback_error;
    {
        std::lock_guard lock(_lock);
        // The blocks go with the clip: the recorder keeps none of them.
        AudioClip taken(std::move(audio_buffer));
        audio_buffer = std::vector<Block>();
        _segment_samples = 0;
        if (!taken.empty() || (_segmented && _segments_cut.load() > 0)) {
            clip = taken;  // shares the blocks
            // A copy: the running callback may replace on_recording_complete.
            auto callback = on_recording_complete;
            trace_mark("clip_joined");
            if (callback) {
                try {
                    callback(std::move(taken));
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

// ---- the recording's device ---------------------------------------------------------

void VADRecorder::_interrupt_recording(const std::string& why) {
    std::string device;
    {
        std::lock_guard lock(_lock);
        if (!is_recording.load() || _input_lost.load()) return;
        is_recording.store(false);
        _input_lost.store(true);
        device = _recording_device;
    }
    const std::string name = _describe_device(device);
    log_line("[Audio] Recording interrupted: the microphone " + (name.empty() ? std::string("in use") : "\"" + name + "\"") +
             " " + why + "; what was recorded until now is kept");
    if (on_input_lost) on_input_lost(name);
}

void VADRecorder::_stream_moved(std::uint64_t generation, const std::string& device) {
    if (_active_generation.load() != generation) return;
    bool elsewhere;
    {
        std::lock_guard lock(_lock);
        elsewhere = is_recording.load() && device != _recording_device;
    }
    if (elsewhere) _interrupt_recording("went away (the sound server moved the stream to \"" + _describe_device(device) + "\")");
}

std::string VADRecorder::_describe_device(const std::string& id) const {
    std::lock_guard lock(_stream_mutex);
    for (const auto& d : _devices)
        if (d.id == id && !d.description.empty()) return d.description;
    return id;
}

void VADRecorder::_drop_pre_buffer() {
    std::lock_guard lock(_lock);
    _pre_buffer.clear();
    _pre_buffer_total = 0;
}

// ---- observers ------------------------------------------------------------------

std::size_t VADRecorder::judged_blocks() const {
    std::lock_guard lock(_lock);
    return _judged_count;
}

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

}  // namespace quindra
