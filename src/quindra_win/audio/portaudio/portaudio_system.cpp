// The recorder's audio system on PortAudio.
#include <portaudio.h>

#include <cstdlib>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include "quindra_win/audio/recorder.h"
#include "quindra_win/platform/system.h"

namespace quindra {

namespace {

std::string pa_text(const char* what, PaError err) {
    return std::string(what) + ": " + Pa_GetErrorText(err) + " [PaErrorCode " + std::to_string(err) + "]";
}

void ensure_portaudio() {
    static std::once_flag once;
    static PaError init_error = paNoError;
    std::call_once(once, [] {
        silence_audio_library_noise();
        init_error = Pa_Initialize();
    });
    if (init_error != paNoError) throw std::runtime_error(pa_text("Error initialising PortAudio", init_error));
}

struct StreamContext {
    AudioBlockSink sink;
    PaStream* stream = nullptr;
};

int stream_callback(const void* input, void*, unsigned long frames, const PaStreamCallbackTimeInfo*,
                    PaStreamCallbackFlags, void* user) {
    auto* ctx = static_cast<StreamContext*>(user);
    if (input) {
        try {
            ctx->sink(static_cast<const float*>(input), frames);
        } catch (...) {
            // Nothing may unwind into PortAudio; the sink reports its own failures.
        }
    }
    return paContinue;
}

}  // namespace

void silence_audio_library_noise() { platform::quiet_audio_libraries(); }

AudioSystem portaudio_system() {
    AudioSystem a;
    a.default_input_device = []() -> std::optional<int> {
        ensure_portaudio();
        const PaDeviceIndex d = Pa_GetDefaultInputDevice();
        if (d == paNoDevice || d < 0) return std::nullopt;
        return static_cast<int>(d);
    };
    a.list_devices = [] {
        ensure_portaudio();
        std::vector<AudioDeviceInfo> out;
        const PaDeviceIndex n = Pa_GetDeviceCount();
        const PaHostApiIndex host = Pa_GetDefaultHostApi();
        for (PaDeviceIndex i = 0; i < n; ++i) {
            const PaDeviceInfo* info = Pa_GetDeviceInfo(i);
            AudioDeviceInfo d;
            if (info) {
                d.name = info->name ? info->name : "";
                d.max_input_channels = info->maxInputChannels > 0 ? info->maxInputChannels : 0;
                d.id = d.name;
                d.description = d.name;
                d.selectable = d.max_input_channels > 0 && info->hostApi == host;
            }
            out.push_back(std::move(d));
        }
        return out;
    };
    a.open_stream = [](std::optional<int> device, int sample_rate, unsigned long frames_per_buffer,
                       AudioBlockSink sink) -> AudioStreamHandle {
        ensure_portaudio();
        const PaDeviceIndex index = device ? static_cast<PaDeviceIndex>(*device) : Pa_GetDefaultInputDevice();
        const PaDeviceInfo* info = index >= 0 ? Pa_GetDeviceInfo(index) : nullptr;
        if (!info) throw std::runtime_error(pa_text("Error opening input stream", paInvalidDevice));
        PaStreamParameters params{};
        params.device = index;
        params.channelCount = 1;
        params.sampleFormat = paFloat32;
        params.suggestedLatency = info->defaultHighInputLatency;
        params.hostApiSpecificStreamInfo = nullptr;

        auto ctx = std::make_shared<StreamContext>();
        ctx->sink = std::move(sink);
        PaError err = Pa_OpenStream(&ctx->stream, &params, nullptr, sample_rate, frames_per_buffer, paNoFlag,
                                    &stream_callback, ctx.get());
        if (err != paNoError) throw std::runtime_error(pa_text("Error opening input stream", err));
        err = Pa_StartStream(ctx->stream);
        if (err != paNoError) {
            Pa_CloseStream(ctx->stream);
            throw std::runtime_error(pa_text("Error starting input stream", err));
        }
        const std::string device_name = info->name ? info->name : "";
        // The context lives in the closer: until the stream is closed, or for
        // ever if closing never returns.
        return {[ctx] {
            const PaError stop_err = Pa_StopStream(ctx->stream);
            const PaError close_err = Pa_CloseStream(ctx->stream);
            if (stop_err != paNoError) throw std::runtime_error(pa_text("Error stopping input stream", stop_err));
            if (close_err != paNoError) throw std::runtime_error(pa_text("Error closing input stream", close_err));
        }, {}, {}, {},  // PortAudio delivers each block as it comes
                [device_name] { return device_name; }, {}};
    };
    return a;
}

}  // namespace quindra
