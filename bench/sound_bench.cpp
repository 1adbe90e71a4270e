// The start sound from the call of play_sound() (the press handler's) until
// the sound server has it: the playback stream, closed between sounds, is
// opened again for each (needs the sound server: run under tests/harness/desktop).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <vector>

#include "quindra_win/ui/sound.h"

namespace {

using Clock = std::chrono::steady_clock;

void BM_start_sound_until_playing(benchmark::State& state) {
    if (!std::getenv("PULSE_SERVER")) {
        state.SkipWithError("no sound server (run under tests/harness/desktop)");
        return;
    }
    const std::string path =
        (std::filesystem::path(QUINDRA_SOURCE_DIR) / "src/quindra_win/resources/assets/sound_start.mp3").string();
    std::vector<double> ms;
    for (auto _ : state) {
        state.PauseTiming();
        quindra::_wait_for_sounds(std::chrono::seconds(5));
        std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the device is closed again
        state.ResumeTiming();
        const auto t0 = Clock::now();
        quindra::play_sound(path);
        while (!quindra::_sound_playing() && Clock::now() - t0 < std::chrono::seconds(2))
            std::this_thread::sleep_for(std::chrono::microseconds(50));
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    }
    quindra::_wait_for_sounds(std::chrono::seconds(5));
    std::sort(ms.begin(), ms.end());
    state.counters["median_ms"] = ms[ms.size() / 2];
    state.counters["max_ms"] = ms.back();
}
BENCHMARK(BM_start_sound_until_playing)->Iterations(15)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
