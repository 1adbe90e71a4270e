// The recorder's audio system on PortAudio.
//
// On Windows the devices come from WASAPI in shared mode where PortAudio has
// it (full device names, no "Sound Mapper"), MME otherwise. A shared-mode
// stream runs at the device's mix format only (44.1 or 48 kHz, often two
// channels or more) and PortAudio converts no rate there, so a device that
// will not give 16 kHz mono is opened at its own rate and channels, and the
// blocks are resampled to the recorder's rate here, in the recorder's block
// size.
#include <portaudio.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include "quindra_win/audio/recorder.h"
#include "quindra_win/audio/resampler.h"
#include "quindra_win/platform/system.h"
#include "quindra_win/utils/log.h"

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

// The host API whose devices are listed and opened: WASAPI where it has an
// input device, PortAudio's default (MME) otherwise.
PaHostApiIndex input_host_api() {
    static const PaHostApiIndex host = [] {
        const PaHostApiIndex wasapi = Pa_HostApiTypeIdToHostApiIndex(paWASAPI);
        if (wasapi >= 0) {
            const PaHostApiInfo* info = Pa_GetHostApiInfo(wasapi);
            if (info && info->defaultInputDevice != paNoDevice) return wasapi;
        }
        return Pa_GetDefaultHostApi();
    }();
    static std::once_flag told;
    std::call_once(told, [] {
        const PaHostApiInfo* info = Pa_GetHostApiInfo(host);
        if (info && info->name) log_line(std::string("[Audio] Microphones through ") + info->name);
    });
    return host;
}

struct StreamContext {
    AudioBlockSink sink;
    PaStream* stream = nullptr;
    // Set when the device runs at a rate or channel count of its own.
    std::unique_ptr<Resampler> resampler;
    unsigned long block = 0;     // the frames each sink call gets
    std::vector<float> pending;  // resampled, not yet handed on
};

int stream_callback(const void* input, void*, unsigned long frames, const PaStreamCallbackTimeInfo*,
                    PaStreamCallbackFlags, void* user) {
    auto* ctx = static_cast<StreamContext*>(user);
    if (input) {
        try {
            if (!ctx->resampler) {
                ctx->sink(static_cast<const float*>(input), frames);
            } else {
                ctx->resampler->process(static_cast<const float*>(input), frames, ctx->pending);
                std::size_t used = 0;
                for (; used + ctx->block <= ctx->pending.size(); used += ctx->block)
                    ctx->sink(ctx->pending.data() + used, ctx->block);
                ctx->pending.erase(ctx->pending.begin(), ctx->pending.begin() + std::ptrdiff_t(used));
            }
        } catch (...) {
            // Nothing may unwind into PortAudio; the sink reports its own failures.
        }
    }
    return paContinue;
}

bool format_supported(PaStreamParameters params, int channels, double rate) {
    params.channelCount = channels;
    return Pa_IsFormatSupported(&params, nullptr, rate) == paFormatIsSupported;
}

}  // namespace

void silence_audio_library_noise() { platform::quiet_audio_libraries(); }

AudioSystem portaudio_system() {
    AudioSystem a;
    a.default_input_device = []() -> std::optional<int> {
        ensure_portaudio();
        const PaHostApiInfo* host = Pa_GetHostApiInfo(input_host_api());
        const PaDeviceIndex d = host ? host->defaultInputDevice : Pa_GetDefaultInputDevice();
        if (d == paNoDevice || d < 0) return std::nullopt;
        return static_cast<int>(d);
    };
    a.list_devices = [] {
        ensure_portaudio();
        std::vector<AudioDeviceInfo> out;
        const PaDeviceIndex n = Pa_GetDeviceCount();
        const PaHostApiIndex host = input_host_api();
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
        const PaHostApiInfo* host = Pa_GetHostApiInfo(input_host_api());
        const PaDeviceIndex index = device ? static_cast<PaDeviceIndex>(*device)
                                           : host ? host->defaultInputDevice : Pa_GetDefaultInputDevice();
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
        // The recorder's own format where the device gives it; else the
        // device's mix rate, in mono where it mixes down itself, else in all
        // its channels, resampled here.
        double rate = sample_rate;
        int channels = 1;
        if (!format_supported(params, 1, sample_rate) && info->defaultSampleRate > 0) {
            rate = info->defaultSampleRate;
            if (!format_supported(params, 1, rate) && info->maxInputChannels > 1) channels = info->maxInputChannels;
        }
        params.channelCount = channels;
        unsigned long device_frames = frames_per_buffer;
        if (rate != sample_rate || channels != 1) {
            const int device_rate = static_cast<int>(std::lround(rate));
            ctx->resampler = std::make_unique<Resampler>(device_rate, sample_rate, channels);
            ctx->block = frames_per_buffer;
            ctx->pending.reserve(4 * frames_per_buffer);
            device_frames = static_cast<unsigned long>(
                std::max(1L, std::lround(double(frames_per_buffer) * rate / double(sample_rate))));
            log_line("[Audio] " + std::string(info->name ? info->name : "The device") + " records at " +
                     std::to_string(device_rate) + " Hz, " + std::to_string(channels) + " channel" +
                     (channels == 1 ? "" : "s") + ": resampled to " + std::to_string(sample_rate) + " Hz mono");
        }
        PaError err = Pa_OpenStream(&ctx->stream, &params, nullptr, rate, device_frames, paNoFlag,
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
