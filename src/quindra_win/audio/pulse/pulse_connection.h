// The process's one connection to the sound server (libpulse: PulseAudio,
// and PipeWire's pulse server), on a threaded main loop of its own. The
// device queries, the microphone stream and the sounds all use it, so a
// dictation opens no new connection. A connection that has failed (the
// server went away or restarted) is replaced by a fresh one on the next use;
// what was on the old one sees it as lost. Every wait for the server is
// bounded.
#pragma once

#include <pulse/pulseaudio.h>

#include <memory>
#include <stdexcept>
#include <string>

namespace quindra {

// How long any one exchange with the server may take before it counts as
// not answering.
constexpr pa_usec_t PULSE_SERVER_TIMEOUT_US = 2000 * PA_USEC_PER_MSEC;

std::string pa_text(const char* what, int err);

// Connecting failed with the server's answer (refused, no such socket), not
// for want of one.
struct NoServer : std::runtime_error {
    using std::runtime_error::runtime_error;
};

class PulseConnection {
public:
    // Connects; throws NoServer when the server refuses or is not there,
    // std::runtime_error when it does not answer in time.
    explicit PulseConnection(const char* name);
    ~PulseConnection();
    PulseConnection(const PulseConnection&) = delete;
    PulseConnection& operator=(const PulseConnection&) = delete;

    // Holds the main loop's lock (every libpulse call outside its callbacks
    // needs it). Callbacks run on the main loop's thread with it held.
    class Lock {
    public:
        explicit Lock(PulseConnection& c) : c_(&c) { pa_threaded_mainloop_lock(c.ml_); }
        ~Lock() { release(); }
        Lock(const Lock&) = delete;
        Lock& operator=(const Lock&) = delete;
        void release() {
            if (c_) pa_threaded_mainloop_unlock(c_->ml_);
            c_ = nullptr;
        }

    private:
        PulseConnection* c_;
    };

    // Waits, with the lock held, until done() or the time-out; false on
    // time-out. Callbacks signal the loop after every change; a signal meant
    // for another waiter only makes this one look again.
    template <typename Done>
    bool wait(Done done, pa_usec_t timeout_us = PULSE_SERVER_TIMEOUT_US) {
        struct Timer {
            bool fired = false;
            pa_threaded_mainloop* ml;
        } timer{false, ml_};
        pa_time_event* ev = pa_context_rttime_new(
            ctx_, pa_rtclock_now() + timeout_us,
            [](pa_mainloop_api*, pa_time_event*, const struct timeval*, void* user) {
                auto* t = static_cast<Timer*>(user);
                t->fired = true;
                pa_threaded_mainloop_signal(t->ml, 0);
            },
            &timer);
        while (!done() && !timer.fired) pa_threaded_mainloop_wait(ml_);
        const bool ok = done();
        if (ev) pa_threaded_mainloop_get_api(ml_)->time_free(ev);
        return ok;
    }

    // Waits for an operation to finish; false on time-out (then cancelled).
    bool wait_operation(pa_operation* op) {
        if (!op) return false;
        const bool ok = wait([op] { return pa_operation_get_state(op) != PA_OPERATION_RUNNING; });
        if (!ok) pa_operation_cancel(op);
        pa_operation_unref(op);
        return ok;
    }

    // Wakes every waiter; callable from callbacks.
    void signal() { pa_threaded_mainloop_signal(ml_, 0); }
    pa_context* context() const { return ctx_; }

    // The connection has failed or ended (the server went away).
    bool broken();

private:
    static void on_context_state(pa_context*, void* user);
    void shut_down();

    pa_threaded_mainloop* ml_ = nullptr;
    pa_context* ctx_ = nullptr;
};

// The process's connection: the one made before while it is good (and made
// for the server PULSE_SERVER names now), else a new one (which may throw as the constructor does). Any thread; never
// called from a libpulse callback.
std::shared_ptr<PulseConnection> shared_pulse_connection();

// For tests and benchmarks: connections made so far by
// shared_pulse_connection().
int _pulse_connections_made();

}  // namespace quindra
