// The recorder's stream: finding the chosen microphone, opening the stream
// on it and closing it (also when the sound server ended it).
#include "quindra_win/audio/recorder.h"
#include "quindra_win/audio/recorder_clock.h"

#include <algorithm>
#include <chrono>
#include <string>

#include "quindra_win/utils/log.h"
#include "quindra_win/utils/workers.h"

namespace quindra {

using namespace recorder_clock;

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
    // No device at all: say so, or that the sound server itself is missing.
    if (_options.audio.server_missing)
        if (auto missing = _options.audio.server_missing()) throw std::runtime_error(*missing);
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
    // A recording goes on only on its own device (or a newly chosen one):
    // it is interrupted before a block of another device can reach it.
    if (is_recording.load()) {
        std::string now_on;
        if (handle.device) {
            try {
                now_on = handle.device();
            } catch (...) {
            }
        }
        bool elsewhere = false;
        {
            std::lock_guard lock(_lock);
            if (_following_choice.load())
                _recording_device = now_on;
            else
                elsewhere = now_on != _recording_device;
        }
        if (elsewhere) _interrupt_recording("went away (the input stream now records from \"" + _describe_device(now_on) + "\")");
    }
    std::optional<AudioStreamHandle> surplus;
    std::function<void(std::function<void()>)> watch_lost;
    std::function<void(std::function<void(const std::string&)>)> watch_moved;
    {
        std::lock_guard lock(_stream_mutex);
        if (_stream) {
            surplus = std::move(handle);
        } else {
            watch_lost = handle.watch_lost;
            watch_moved = handle.watch_moved;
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
    if (watch_moved) watch_moved([this, gen](const std::string& device) { _stream_moved(gen, device); });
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

}  // namespace quindra
