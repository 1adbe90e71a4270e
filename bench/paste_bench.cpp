// Desktop latencies on the real X server (run under tests/harness/desktop):
//   BM_PasteToTargetText: paste_text called -> the text shows in the target
//     window (the paste itself waits 50 ms before Ctrl+V).
//   BM_KeyPressToHookCallback: an XTest key press sent -> the hook's handler.
//   BM_ClipboardWriteRead: one write and one read of our own clipboard.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <benchmark/benchmark.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "../tests/real/desktop_target.h"
#include "quindra_win/platform/keyboard.h"
#include "quindra_win/ui/paster.h"

namespace {

using Clock = std::chrono::steady_clock;
using quindra::testing::TargetWindow;

// Built on the first call and kept until the process exits, so later calls share one window; the
// first caller also pays for wait_ready, which is why it is fetched before the timed loop.
TargetWindow& target() {
    static std::unique_ptr<TargetWindow> t = [] {
        auto w = std::make_unique<TargetWindow>("Quindra bench target",
                                                quindra::testing::exe_dir() + "/../tools/target_window");
        w->wait_ready();
        return w;
    }();
    return *t;
}

void BM_PasteToTargetText(benchmark::State& state) {
    TargetWindow& t = target();
    quindra::set_clipboard_content("old");
    int i = 0;
    // Each round empties the window and pastes a new word (w0, w1, ...), so text left from an
    // earlier round can't pass for this one's.
    for (auto _ : state) {
        t.send("set");
        t.wait_text("", 2);
        std::string word = "w" + std::to_string(i++);
        auto t0 = Clock::now();
        // The paste runs on its own thread so that the window is already being watched while
        // paste_text works; the time ends when the text is seen, not when the call returns.
        std::thread paste([&] { quindra::paste_text(word); });
        auto seen = t.wait_text_time(" " + word, 3);
        // Joined before the check below: leaving the loop with the thread still joinable would end
        // the process.
        paste.join();
        if (seen == Clock::time_point{}) {
            state.SkipWithError("the text did not arrive");
            break;
        }
        state.SetIterationTime(std::chrono::duration<double>(seen - t0).count());
    }
}
BENCHMARK(BM_PasteToTargetText)->UseManualTime()->Iterations(15)->Unit(benchmark::kMillisecond);

void BM_KeyPressToHookCallback(benchmark::State& state) {
    std::mutex m;
    std::condition_variable cv;
    Clock::time_point seen{};
    // The handler shares m, cv and seen with the loop by reference and stamps the time itself, so
    // the loop's own wake-up is not measured.
    auto hook = quindra::platform::install_keyboard_hook([&](const quindra::platform::KeyEvent& e) {
        if (!e.down || e.name != std::optional<std::string>("f12")) return;
        std::lock_guard lock(m);
        seen = Clock::now();
        cv.notify_all();
    });
    Display* d = XOpenDisplay(nullptr);
    unsigned kc = XKeysymToKeycode(d, XK_F12);
    for (auto _ : state) {
        {
            std::lock_guard lock(m);
            // Cleared before the press, or the last round's stamp would satisfy the wait at once.
            // A handler that runs before the wait begins is not missed, as the predicate tests
            // seen first.
            seen = {};
        }
        auto t0 = Clock::now();
        XTestFakeKeyEvent(d, kc, True, CurrentTime);
        XFlush(d);
        std::unique_lock lock(m);
        cv.wait_for(lock, std::chrono::seconds(2), [&] { return seen != Clock::time_point{}; });
        auto got = seen;
        lock.unlock();
        // Released before the result is checked, so a failed round doesn't leave F12 held down.
        XTestFakeKeyEvent(d, kc, False, CurrentTime);
        XSync(d, False);
        if (got == Clock::time_point{}) {
            state.SkipWithError("the hook saw no key");
            break;
        }
        state.SetIterationTime(std::chrono::duration<double>(got - t0).count());
    }
    XCloseDisplay(d);
    // Removed while the locals its handler refers to still exist.
    quindra::platform::remove_keyboard_hook(hook);
}
BENCHMARK(BM_KeyPressToHookCallback)->UseManualTime()->Iterations(200)->Unit(benchmark::kMicrosecond);

void BM_ClipboardWriteRead(benchmark::State& state) {
    for (auto _ : state) {
        quindra::set_clipboard_content("some text");
        benchmark::DoNotOptimize(quindra::get_clipboard_content());
    }
}
BENCHMARK(BM_ClipboardWriteRead)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
