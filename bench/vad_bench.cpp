// One is_speech on a 512-sample block with the real model; prints the median
// and the 99th percentile of single calls (the real-time budget is 32 ms).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <vector>

#include "quindra_win/audio/vad.h"

namespace {

std::vector<float> voiced_block(std::size_t n, double phase) {
    std::vector<float> b(n);
    for (std::size_t i = 0; i < n; ++i) {
        const double t = (double(i) + phase) / 16000.0;
        b[i] = float(0.3 * std::sin(2 * M_PI * 180 * t) + 0.15 * std::sin(2 * M_PI * 720 * t) +
                     0.05 * std::sin(2 * M_PI * 2300 * t));
    }
    return b;
}

void BM_is_speech(benchmark::State& state) {
    quindra::SileroVAD vad(QUINDRA_MODEL_PATH, 0.5);
    std::vector<std::vector<float>> blocks;
    for (int i = 0; i < 16; ++i) blocks.push_back(voiced_block(512, i * 512.0));
    std::vector<double> us;
    us.reserve(100000);
    std::size_t k = 0;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        bool v = vad.is_speech(blocks[k++ % blocks.size()]);
        const auto t1 = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(v);
        us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
        if (k % 1875 == 0) vad.reset();
    }
    std::sort(us.begin(), us.end());
    state.counters["median_us"] = us[us.size() / 2];
    state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
    state.counters["max_us"] = us.back();
}
BENCHMARK(BM_is_speech)->Iterations(5000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
