// Desktop latencies of the Wayland backend on a real headless sway (run
// under tests/harness/desktop --sway):
//   BM_WaylandChord: one chord of the virtual keyboard, until the compositor
//     has passed it on.
//   BM_WaylandClipboardWrite: our text becomes the compositor's selection.
//   BM_WaylandClipboardReadOther: another program's text (wl-copy) read
//     through the compositor.
//   BM_WaylandPasteIntoFoot: paste_text called -> the text reaches the
//     program in foot (the paste itself waits 50 ms before Ctrl+Shift+V).
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <thread>

#include "../tests/harness/scratch_dir.h"
#include "../tests/wayland/sway_session.h"
#include "quindra_win/platform/clipboard.h"
#include "quindra_win/platform/keyboard.h"
#include "quindra_win/ui/paster.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace quindra::testing;
using namespace std::chrono_literals;

void BM_WaylandChord(benchmark::State& state) {
    for (auto _ : state) quindra::platform::send_chord("ctrl+c");
}
BENCHMARK(BM_WaylandChord)->Iterations(200)->Unit(benchmark::kMicrosecond);

void BM_WaylandClipboardWrite(benchmark::State& state) {
    int i = 0;
    for (auto _ : state) quindra::platform::clipboard_set_text("text " + std::to_string(i++));
}
BENCHMARK(BM_WaylandClipboardWrite)->Iterations(200)->Unit(benchmark::kMicrosecond);

void BM_WaylandClipboardReadOther(benchmark::State& state) {
    Child owner({"wl-copy", "--foreground", "--", "someone else's text"});
    wait_until([] { return quindra::platform::clipboard_get_text() == "someone else's text"; }, 5s);
    for (auto _ : state) benchmark::DoNotOptimize(quindra::platform::clipboard_get_text());
}
BENCHMARK(BM_WaylandClipboardReadOther)->Iterations(100)->Unit(benchmark::kMicrosecond);

void BM_WaylandPasteIntoFoot(benchmark::State& state) {
    auto dir = scratch_dir("wl-bench");
    const std::string out = (dir / "foot").string();
    Child foot({"foot", "--log-level=error", "python3", QUINDRA_SOURCE_DIR "/tests/tools/terminal_program.py", out});
    if (!wait_until([&] { return std::filesystem::exists(out + ".ready") && has_window(foot.pid()); }, 15s) ||
        !focus_pid(foot.pid())) {
        state.SkipWithError("foot did not start");
        return;
    }
    std::this_thread::sleep_for(300ms);
    int i = 0;
    for (auto _ : state) {
        std::string word = "w" + std::to_string(i++) + "|";
        auto t0 = Clock::now();
        std::thread paste([&] { quindra::paste_text(word, false); });
        bool seen = false;
        auto t1 = t0;
        while (!seen && Clock::now() - t0 < 3s) {
            std::this_thread::sleep_for(1ms);
            seen = read_file(out + ".typed").find(word) != std::string::npos;
            t1 = Clock::now();
        }
        paste.join();
        if (!seen) {
            state.SkipWithError("the text did not arrive");
            break;
        }
        state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
    }
}
BENCHMARK(BM_WaylandPasteIntoFoot)->UseManualTime()->Iterations(15)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
