// Encoding the longest clip (975,872 samples, 60.992 s) to 16-bit WAV.
#include <benchmark/benchmark.h>

#include <cmath>

#include "quindra_win/audio/recorder.h"

namespace {

void BM_audio_to_wav_longest(benchmark::State& state) {
    quindra::AudioClip clip(975872);
    for (std::size_t i = 0; i < clip.size(); ++i) clip[i] = 1.2f * std::sin(0.001f * float(i));  // some saturate
    for (auto _ : state) {
        std::string wav = quindra::_audio_to_wav(clip);
        benchmark::DoNotOptimize(wav.data());
    }
    state.counters["bytes"] = 44 + 2 * double(clip.size());
}
BENCHMARK(BM_audio_to_wav_longest)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
