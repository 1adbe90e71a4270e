// The recorder's audio callback while recording (copy, pre-buffer, level,
// clip append, one detector inference), median and p99 of single calls; and
// the close + reopen of the real input stream that stop() performs
// (needs the virtual microphone: run under tests/harness/desktop).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <thread>
#include <vector>

#include "quindra_win/audio/recorder.h"

using namespace quindra;
using Clock = std::chrono::steady_clock;

namespace {

void put_percentiles(benchmark::State& state, std::vector<double> v, const char* unit) {
    if (v.empty()) return;
    std::sort(v.begin(), v.end());
    state.counters[std::string("median_") + unit] = v[v.size() / 2];
    state.counters[std::string("p99_") + unit] = v[std::min(v.size() - 1, v.size() * 99 / 100)];
    state.counters[std::string("max_") + unit] = v.back();
}

void BM_callback_while_recording(benchmark::State& state) {
    SileroVAD vad(QUINDRA_MODEL_PATH, 0.5);
    RecorderOptions opts;
    // No stream: the benchmark drives the callback itself.
    opts.audio.default_input_device = [] { return std::optional<int>(0); };
    opts.audio.list_devices = [] { return std::vector<AudioDeviceInfo>{}; };
    opts.audio.open_stream = [](std::optional<int>, int, unsigned long, AudioBlockSink) {
        return AudioStreamHandle{[] {}};
    };
    std::atomic<double> level{0};
    VADRecorder rec(vad, 1500, {}, [&](double l) { level.store(l, std::memory_order_relaxed); }, opts);
    std::vector<float> block(512);
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = 0.2f * std::sin(0.07f * float(i));
    for (int i = 0; i < 40; ++i) rec._audio_callback(block.data(), block.size());
    rec.start();
    std::vector<double> us;
    us.reserve(20000);
    long n = 0;
    for (auto _ : state) {
        if (++n % 1800 == 0) {  // stay under the 1875-block cap
            state.PauseTiming();
            rec.start();
            state.ResumeTiming();
        }
        const auto t0 = Clock::now();
        rec._audio_callback(block.data(), block.size());
        us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
    put_percentiles(state, us, "us");
}
BENCHMARK(BM_callback_while_recording)->Iterations(5000)->Unit(benchmark::kMicrosecond);

// The audio system's close (stop + close) and reopen (open + start) that stop()
// does between the settle delay and returning, on the real stream.
void BM_stream_close_reopen(benchmark::State& state) {
    if (!std::getenv("PULSE_SERVER")) {
        state.SkipWithError("no virtual microphone (run under tests/harness/desktop)");
        return;
    }
    const AudioSystem pa = default_audio_system();
    std::atomic<long> blocks{0};
    auto sink = [&](const float*, unsigned long) { blocks.fetch_add(1); };
    auto stream = pa.open_stream(std::nullopt, 16000, 512, sink);
    std::vector<double> close_ms, open_ms;
    for (auto _ : state) {
        // Let a few blocks flow, as between two recordings.
        state.PauseTiming();
        const long b0 = blocks.load();
        const auto wait_end = Clock::now() + std::chrono::seconds(3);
        while (blocks.load() < b0 + 3 && Clock::now() < wait_end) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        state.ResumeTiming();
        const auto t0 = Clock::now();
        stream.close();
        const auto t1 = Clock::now();
        stream = pa.open_stream(std::nullopt, 16000, 512, sink);
        const auto t2 = Clock::now();
        close_ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
        open_ms.push_back(std::chrono::duration<double, std::milli>(t2 - t1).count());
    }
    stream.close();
    put_percentiles(state, close_ms, "close_ms");
    put_percentiles(state, open_ms, "reopen_ms");
}
BENCHMARK(BM_stream_close_reopen)->Iterations(20)->Unit(benchmark::kMillisecond);

// A whole stop() of an idle recorder: the 20 ms settle, the close on its
// helper thread, the reopen (no clip, no minimum-length wait).
void BM_idle_stop(benchmark::State& state) {
    if (!std::getenv("PULSE_SERVER")) {
        state.SkipWithError("no virtual microphone (run under tests/harness/desktop)");
        return;
    }
    SileroVAD vad(QUINDRA_MODEL_PATH, 0.5);
    VADRecorder rec(vad);
    rec.start_listening();
    std::vector<double> ms;
    for (auto _ : state) {
        state.PauseTiming();
        const auto c0 = rec.callback_count();
        const auto wait_end = Clock::now() + std::chrono::seconds(3);
        while (rec.callback_count() < c0 + 3 && Clock::now() < wait_end) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        state.ResumeTiming();
        const auto t0 = Clock::now();
        rec.stop();
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    }
    put_percentiles(state, ms, "stop_ms");
}
BENCHMARK(BM_idle_stop)->Iterations(20)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
