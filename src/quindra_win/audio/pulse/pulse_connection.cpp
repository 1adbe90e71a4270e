/*
 * Opens a libpulse context on its own loop thread, takes it down again, and keeps one such
 * connection for the whole process. The constructor blocks until the context is ready or has
 * failed: state changes arrive on the loop thread, whose callback signals the waiting thread to
 * look again. Callers of the shared accessor hold the connection jointly, so a replaced one lives
 * until its last holder drops it.
 */
#include "quindra_win/audio/pulse/pulse_connection.h"

#include <atomic>
#include <cstdlib>
#include <mutex>

namespace quindra {

std::string pa_text(const char* what, int err) { return std::string(what) + ": " + pa_strerror(err); }

PulseConnection::PulseConnection(const char* name) {
    ml_ = pa_threaded_mainloop_new();
    if (!ml_) throw std::runtime_error("Error connecting to the sound server: out of memory");
    pa_proplist* props = pa_proplist_new();
    pa_proplist_sets(props, PA_PROP_APPLICATION_NAME, "Quindra");
    pa_proplist_sets(props, PA_PROP_APPLICATION_ID, "quindra");
    pa_proplist_sets(props, PA_PROP_APPLICATION_ICON_NAME, "audio-input-microphone");
    ctx_ = pa_context_new_with_proplist(pa_threaded_mainloop_get_api(ml_), name, props);
    pa_proplist_free(props);
    if (!ctx_) {
        pa_threaded_mainloop_free(ml_);
        ml_ = nullptr;
        throw std::runtime_error("Error connecting to the sound server: out of memory");
    }
    // Set before the loop thread starts, so no lock is needed yet and no state change goes unseen.
    pa_context_set_state_callback(ctx_, &PulseConnection::on_context_state, this);
    if (pa_threaded_mainloop_start(ml_) < 0) {
        // Undone by hand: a throwing constructor runs no destructor, and there is no running loop
        // to stop.
        pa_context_unref(ctx_);
        pa_threaded_mainloop_free(ml_);
        ml_ = nullptr;
        ctx_ = nullptr;
        throw std::runtime_error("Error connecting to the sound server: no main loop thread");
    }
    Lock lock(*this);
    if (pa_context_connect(ctx_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
        // Read now, because shut_down() gives up the context that holds the error.
        const int err = pa_context_errno(ctx_);
        // Released first: shut_down() frees the loop, and the Lock's destructor would otherwise
        // unlock a freed one.
        lock.release();
        shut_down();
        throw NoServer(pa_text("Error connecting to the sound server", err));
    }
    // True means settled, not connected: a failed context ends the wait too, so the state is
    // checked again below.
    const bool ready = wait([this] {
        const pa_context_state_t s = pa_context_get_state(ctx_);
        return s == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(s);
    });
    if (!ready || pa_context_get_state(ctx_) != PA_CONTEXT_READY) {
        const int err = pa_context_errno(ctx_);
        lock.release();
        shut_down();
        if (ready) throw NoServer(pa_text("Error connecting to the sound server", err));
        throw std::runtime_error("Error connecting to the sound server: it does not answer");
    }
}

PulseConnection::~PulseConnection() { shut_down(); }

bool PulseConnection::broken() {
    Lock lock(*this);
    return !PA_CONTEXT_IS_GOOD(pa_context_get_state(ctx_));
}

void PulseConnection::on_context_state(pa_context*, void* user) { static_cast<PulseConnection*>(user)->signal(); }

void PulseConnection::shut_down() {
    if (!ml_) return;
    pa_threaded_mainloop_lock(ml_);
    // Cleared first, since disconnecting is itself a state change and would call back.
    pa_context_set_state_callback(ctx_, nullptr, nullptr);
    pa_context_disconnect(ctx_);
    pa_context_unref(ctx_);
    // Stopping joins the loop thread, which needs this lock to finish; holding it would deadlock.
    pa_threaded_mainloop_unlock(ml_);
    pa_threaded_mainloop_stop(ml_);
    pa_threaded_mainloop_free(ml_);
    ml_ = nullptr;
    ctx_ = nullptr;
}

namespace {

struct Shared {
    std::mutex m;  // held while connecting, so two users never make two
    std::shared_ptr<PulseConnection> conn;
    std::string server;  // the server it was made for (PULSE_SERVER; "" for the default)
    std::atomic<int> made{0};
};

Shared& shared() {
    static auto* s = new Shared;  // never destroyed: users run until the process ends
    return *s;
}

}  // namespace

std::shared_ptr<PulseConnection> shared_pulse_connection() {
    Shared& s = shared();
    std::lock_guard lock(s.m);
    const char* env = std::getenv("PULSE_SERVER");
    const std::string server = env ? env : "";
    if (s.conn && s.server == server && !s.conn->broken()) return s.conn;
    // A failed connection goes when its last user lets it go.
    s.conn.reset();
    // If this throws, the slot stays empty and the next call tries again.
    auto fresh = std::make_shared<PulseConnection>("Quindra");
    ++s.made;
    s.conn = fresh;
    s.server = server;
    return fresh;
}

int _pulse_connections_made() { return shared().made.load(); }

}  // namespace quindra
