#include "quindra_win/ui/sound.h"
#include "quindra_win/ui/sound_backend.h"

#include <SDL.h>
#include <SDL_mixer.h>

#include <mutex>
#include <stdexcept>
#include <thread>

#include "quindra_win/platform/beep.h"

namespace quindra {

namespace {

// The one mixer of the process. `lock` covers every call into the mixer, so
// two playbacks never open it twice or interleave a load with a start, and
// the end of the process never closes it under a playback. Never destroyed:
// playbacks run on workers that outlive everything.
//
// The mixer (SDL's audio and the MP3 decoder) is initialised once. Its
// output device is open only while a sound plays: SDL 2 keeps a paused
// device's audio thread writing silence to the sound server, which then
// mixes it for ever (tens of wake-ups a second in both processes), so the
// device is closed when the last sound ends and opened again, in about 2 ms,
// by the next one.
struct Mixer {
    std::mutex lock;
    bool open = false;           // initialised
    bool device_open = false;    // the output device is open
    bool stopped = false;        // the process is ending: nothing plays any more
    int playing = 0;             // playbacks between their start and their end
    Mix_Music* music = nullptr;  // the loaded music stream, replaced by each playback
};

Mixer& mixer() {
    static auto* m = new Mixer;
    return *m;
}

[[noreturn]] void fail(const char* what) {
    throw std::runtime_error(std::string(what) + ": " + SDL_GetError());
}

// Under the lock.
void close_mixer(Mixer& mx) {
    Mix_Quit();
    SDL_QuitSubSystem(SDL_INIT_AUDIO);
    mx.open = false;
}

void close_device(Mixer& mx) {
    if (mx.music) {
        Mix_FreeMusic(mx.music);  // halts it first when it plays
        mx.music = nullptr;
    }
    Mix_CloseAudio();
    mx.device_open = false;
}

void open_mixer(Mixer& mx) {
    if (!mx.open) {
        // SDL would otherwise take SIGINT and SIGTERM for its own event
        // queue, which nobody reads: the process's own handling stays.
        SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
        if (SDL_InitSubSystem(SDL_INIT_AUDIO) != 0) fail("SDL audio");
        Mix_Init(MIX_INIT_MP3);
        mx.open = true;
    }
    if (mx.device_open) return;
    if (Mix_OpenAudio(MIX_DEFAULT_FREQUENCY, MIX_DEFAULT_FORMAT, MIX_DEFAULT_CHANNELS, 2048) != 0) {
        // The next playback tries again from the start.
        close_mixer(mx);
        fail("Mix_OpenAudio");
    }
    mx.device_open = true;
}

// After a playback ends: with no other one running, the output device
// closes, so nothing plays silence between sounds. Under the lock.
void close_device_if_idle(Mixer& mx) {
    if (mx.playing > 0 || !mx.device_open || Mix_PlayingMusic()) return;
    close_device(mx);
}

void load_and_start(Mixer& mx, const std::string& path) {
    // Loading replaces whatever the stream was playing.
    if (mx.music) {
        Mix_HaltMusic();
        Mix_FreeMusic(mx.music);
        mx.music = nullptr;
    }
    mx.music = Mix_LoadMUS(path.c_str());
    if (!mx.music) fail("Mix_LoadMUS");
    if (Mix_PlayMusic(mx.music, 1) != 0) fail("Mix_PlayMusic");
}

bool still_playing(Mixer& mx) {
    std::lock_guard lock(mx.lock);
    return !mx.stopped && Mix_PlayingMusic();
}

}  // namespace

void sound_backend::play(const std::string& path) {
    Mixer& mx = mixer();
    bool counted = false;
    try {
        {
            std::lock_guard lock(mx.lock);
            if (mx.stopped) return;
            open_mixer(mx);
            ++mx.playing;
            counted = true;
            load_and_start(mx, path);
        }
        while (still_playing(mx)) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    } catch (...) {
        platform::beep();  // never throws; a bell that fails is ignored
    }
    if (counted) {
        std::lock_guard lock(mx.lock);
        --mx.playing;
        if (!mx.stopped) close_device_if_idle(mx);
    }
}

void stop_sounds() {
    Mixer& mx = mixer();
    {
        std::lock_guard lock(mx.lock);
        if (mx.stopped) return;
        mx.stopped = true;
        if (mx.device_open) close_device(mx);
        if (mx.open) close_mixer(mx);
    }
    // A playback between its start and its first look at the flag ends
    // within one poll.
    _wait_for_sounds(std::chrono::milliseconds(500));
}

bool _sound_playing() {
    Mixer& mx = mixer();
    std::lock_guard lock(mx.lock);
    return mx.device_open && Mix_PlayingMusic();
}

}  // namespace quindra
