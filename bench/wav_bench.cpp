// Encoding the longest clip (975,872 samples, 60.992 s) to 16-bit WAV.
#include <benchmark/benchmark.h>

#include <cmath>

#include "quindra_win/audio/recorder.h"

namespace {

void BM_audio_to_wav_longest(benchmark::State& state) {
    // In the recorder's 512-sample blocks, as a recording comes.
    std::vector<quindra::AudioClip::Block> blocks;
    for (std::size_t at = 0; at < 975872; at += 512) {
        std::vector<float> b(512);
        for (std::size_t i = 0; i < 512; ++i) b[i] = 1.2f * std::sin(0.001f * float(at + i));  // some saturate
        blocks.push_back(std::make_shared<const std::vector<float>>(std::move(b)));
    }
    const quindra::AudioClip clip(std::move(blocks));
    for (auto _ : state) {
        std::string wav = quindra::_audio_to_wav(clip);
        benchmark::DoNotOptimize(wav.data());
    }
    state.counters["bytes"] = 44 + 2 * double(clip.size());
}
BENCHMARK(BM_audio_to_wav_longest)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
