// The playbacks of every sound backend: each runs on a worker, counted, so
// the end of the process and the tests can wait for them.
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <system_error>

#include "quindra_win/platform/guard.h"
#include "quindra_win/ui/sound.h"
#include "quindra_win/ui/sound_backend.h"
#include "quindra_win/utils/workers.h"

namespace quindra {

namespace {

// Playbacks started and still running. Never destroyed: playbacks run on
// workers that outlive everything.
struct Threads {
    std::atomic<int> started{0};
    std::mutex m;
    std::condition_variable cv;
    int running = 0;
};

Threads& threads() {
    static auto* t = new Threads;
    return *t;
}

void finished() {
    Threads& t = threads();
    {
        std::lock_guard lock(t.m);
        --t.running;
    }
    t.cv.notify_all();
}

void run_playback(const std::string& path) {
    guarded("play_sound", [&] { sound_backend::play(path); });
    finished();
}

}  // namespace

void play_sound(const std::string& path) {
    std::error_code ec;
    if (!std::filesystem::exists(path, ec)) return;
    Threads& t = threads();
    try {
        {
            std::lock_guard lock(t.m);
            ++t.running;
        }
        try {
            // A worker, not a thread of its own: no thread ends after a sound.
            run_on_worker([path] { run_playback(path); });
        } catch (...) {
            finished();
            throw;
        }
        ++t.started;
    } catch (...) {
        // No thread to be had: nothing to play on. Feedback never fails its caller.
    }
}

int _sound_threads_started() { return threads().started.load(); }

bool _wait_for_sounds(std::chrono::milliseconds timeout) {
    Threads& t = threads();
    std::unique_lock lock(t.m);
    return t.cv.wait_for(lock, timeout, [&] { return t.running == 0; });
}

}  // namespace quindra
