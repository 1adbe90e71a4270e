// The recorder's watchdog: a thread that looks at the stream when something
// is due (a stall deadline, a reopen retry, a missing microphone's poll, a new
// choice) and reopens it; and the microphone choice and listing it serves.
#include "quindra_win/audio/recorder.h"
#include "quindra_win/audio/recorder_clock.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <string>
#include <thread>

#include "quindra_win/utils/log.h"
#include "quindra_win/utils/workers.h"

namespace quindra {

using namespace recorder_clock;

// ---- the watchdog -----------------------------------------------------------------

void VADRecorder::check_stream_health() {
    // The watchdog loop calls this with no handler of its own, so anything thrown here, by a
    // device listing for instance, has to end in the outer catch: an exception that left the
    // thread would end the program.
    try {
        const auto now = Clock::now();
        bool retry = false, poll_devices = false, by_choice = false;
        std::optional<AudioStreamHandle> old;
        std::string chosen;
        {
            // The lock covers only the decision. The old stream, the choice and the flags are
            // carried out in locals, so that listing, closing and opening run without it.
            std::lock_guard lock(_stream_mutex);
            if (_in_stop) return;
            chosen = _chosen_device;
            auto take = [&] {
                old = std::move(_stream);
                // An optional that was moved from still holds a value, so without the reset the
                // tests of _stream would still see a stream.
                _stream.reset();
                _active_generation.store(0);
            };
            if (!_stream) {
                if (!_reopen_pending || now < _next_reopen_try) return;
                retry = true;
            } else if (_device_change) {
                log_line("[Audio] Switching the input stream to " +
                         (chosen.empty() ? std::string("the system default") : "\"" + chosen + "\""));
                by_choice = true;
                take();
            } else if (_stream->lost && _stream->lost()) {
                log_line("[Audio] The input stream ended; reopening it");
                take();
            } else {
                std::chrono::milliseconds quiet{0};
                bool stalled;
                // No callback since the open means that _last_callback_ns does not belong to this
                // stream, so the silence is counted from the opening and has its own limit.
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
                    // Moved on before the listing starts, so a listing that throws also waits a
                    // whole poll period before the next one.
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
                    // Only the flag is set here. _next_check_due() then reports a check as due at
                    // once, and that check takes the switching branch above.
                    _device_change = true;
                }
            }
            return;
        }
        if (old) {
            // What the pre-buffer holds came from the stream that went: a
            // recording started later must not begin with it.
            _drop_pre_buffer();
            _close_handle(std::move(*old));
        }
        try {
            // Clears the flag on every way out. If _start_stream() throws, unwinding clears it
            // before the catch block runs; on success it stays set until on_stream_outcome has
            // returned.
            struct Following {
                VADRecorder& r;
                explicit Following(VADRecorder& rec, bool on) : r(rec) { r._following_choice.store(on); }
                ~Following() { r._following_choice.store(false); }
            } following(*this, by_choice);
            _start_stream();
            bool after_failure;
            {
                std::lock_guard lock(_stream_mutex);
                // Read before it is cleared: a reopen that works at the first try adds no line, as
                // its cause was logged above.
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
                // The wait doubles up to the maximum. With a first wait of 500 ms and a maximum of
                // 3000 ms, failures in a row wait 500, 1000, 2000, 3000 and 3000 ms. A success
                // sets it back to zero.
                _reopen_interval = _reopen_interval.count() == 0
                                       ? _options.reopen_retry_first
                                       : std::min(_options.reopen_retry_max, 2 * _reopen_interval);
                // Counted from the end of the failed try, not from `now`, since opening may itself
                // have taken long.
                _next_reopen_try = Clock::now() + _reopen_interval;
            }
            // Logged once, not on every try.
            if (first_failure) log_exception("[Audio] reopening the input stream", std::current_exception());
            // A recording has no stream to go on with.
            _interrupt_recording("is gone (no input stream could be opened)");
            if (on_stream_outcome) on_stream_outcome(StreamOutcome::reopen_failed);
        }
    } catch (...) {
        log_exception("[Audio] stream health check", std::current_exception());
    }
}

// Zero after a reopen that worked, otherwise the wait set by the latest failed try.
std::chrono::milliseconds VADRecorder::reopen_retry_interval() const {
    std::lock_guard lock(_stream_mutex);
    return _reopen_interval;
}

// ---- the watchdog thread and the microphone choice -------------------------------

void VADRecorder::start_watchdog(std::chrono::milliseconds interval) {
    std::lock_guard lock(_watchdog_mutex);
    // A second call changes nothing, and its interval is ignored.
    if (_watchdog.joinable()) return;
    // The thread uses `this`, so it must be stopped and joined before the recorder goes.
    _watchdog = std::thread([this, interval] { _watchdog_loop(interval); });
}

// Finds the earliest deadline that check_stream_health() would act on, with `interval` as the
// longest wait. Its branches must match that method's, or a deadline is noticed only at the
// regular check.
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
                // With a limit of 3000 ms the check runs at 3002 ms and finds the stream stalled;
                // at exactly 3000 ms it would not yet.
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
        // Set under the mutex, so a wake that comes while the loop is busy is still seen by its
        // next wait.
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
        // _next_check_due() takes _stream_mutex. A stop, wake or task arriving meanwhile is not
        // lost, because the wait tests its condition before sleeping.
        lock.unlock();
        const auto due = _next_check_due(interval);
        lock.lock();
        _watchdog_cv.wait_until(lock, due,
                                [&] { return _watchdog_stop || _watchdog_wake || !_watchdog_tasks.empty(); });
        if (_watchdog_stop) break;
        // Cleared before the work, so a wake during the tasks or the check brings another round.
        _watchdog_wake = false;
        auto tasks = std::move(_watchdog_tasks);
        _watchdog_tasks.clear();
        lock.unlock();
        // Run without the mutex, so a task may itself queue another.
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
        // Only an open stream needs switching; without one, a pending retry keeps its time.
        _device_change = _stream.has_value();
    }
    // Called after _stream_mutex is released, so the two mutexes are never nested.
    _wake_watchdog();
}

std::string VADRecorder::input_device() const {
    std::lock_guard lock(_stream_mutex);
    return _chosen_device;
}

// Hands out a copy of the last list noted, without asking the audio system.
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
        // Runs after a failed listing too, so the caller is not left waiting.
        if (done) done();
    };
    {
        std::lock_guard lock(_watchdog_mutex);
        if (_watchdog.joinable() && !_watchdog_stop) {
            // A queued task is itself a reason for the loop to wake, so _watchdog_wake is not
            // needed.
            _watchdog_tasks.push_back(std::move(task));
            _watchdog_cv.notify_all();
            return;
        }
    }
    // Without a running watchdog, the listing and `done` run on the caller's thread before this
    // returns.
    task();
}

}  // namespace quindra
