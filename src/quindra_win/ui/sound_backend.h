// What a sound player backend gives the shared playback bookkeeping of
// sound_playbacks.cpp: one playback, run on a worker to its end.
#pragma once

#include <string>

namespace quindra::sound_backend {

// Plays the file at `path` and returns when it has been played out, cut
// short or failed (then the desktop's bell rings). Never throws.
void play(const std::string& path);

}  // namespace quindra::sound_backend
