// PortAudio as this platform's audio system (Windows).
#include "quindra_win/audio/recorder.h"
#include "quindra_win/utils/workers.h"

namespace quindra {

AudioSystem default_audio_system() { return portaudio_system(); }

void prepare_audio_system_in_background() {
    silence_audio_library_noise();
    const AudioSystem pa = portaudio_system();
    run_on_worker([pa] {
        try {
            pa.default_input_device();  // initialises PortAudio
        } catch (...) {
            // Kept by the audio system; the first real use reports it.
        }
    });
}

}  // namespace quindra
