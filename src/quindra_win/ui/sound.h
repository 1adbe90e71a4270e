// The start, stop and command sounds.
#pragma once

#include <chrono>
#include <string>

namespace quindra {

// Plays the MP3 file at `path` once, on a background worker, and
// returns at once. A new sound cuts the one playing short. On Linux each
// file is decoded once and played through the process's sound-server
// connection; on Windows all playbacks share one SDL2_mixer music stream,
// opened by the first playback. A file that
// exists but cannot be played (no audio device, does not decode) rings the
// desktop's bell instead. A path with no file does nothing at all: no thread,
// no sound, no bell. Nothing is logged and nothing is thrown.
void play_sound(const std::string& path);

// For the end of the process: the sound playing stops, the output device
// and the mixer close, and no later play_sound() plays anything. Waits
// briefly for the playbacks to return.
void stop_sounds();

// For tests: playbacks started since the process began, and a wait until
// none is running (false when `timeout` passed first).
int _sound_threads_started();
bool _wait_for_sounds(std::chrono::milliseconds timeout);
// A sound has been handed to the audio output and has not ended.
bool _sound_playing();

}  // namespace quindra
