// What the release of a long recording costs: the real program runs in this
// process (its start-up and main loop) against the loopback service, Right
// Ctrl is held with XTest on the headless desktop (its virtual microphone
// gives a quiet noise floor), and for 2 s and 61 s recordings this prints
//
//   - release -> upload start: from the hotkey listener's release to the
//     first byte of the WAV handed to libcurl (the program's timing marks),
//     and release -> request start (the WAV written);
//   - peak extra memory at release: the most C++ heap in use (every
//     operator new of the process is counted here) from the release to the
//     end of the job, above what was in use at the release;
//   - kept after the job: heap in use once the job has ended, above what was
//     in use before the key went down.
//
// A dictation of 61 s goes out in segments while it records; with
// --single-clip the recordings are voice commands (Shift + Right Ctrl), kept
// as one clip whose whole minute is handed over at once (their cap of 60 s
// ends the 61 s hold, as a release would). Goals: for 61 s, peak extra
// memory under 6 MB and nothing kept; release -> upload start within 2 ms of
// the 2 s recording's. Run inside the headless desktop:
//
//   tests/harness/desktop build/bench/release_memory [--runs N] [--long S] [--single-clip]
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "../tests/harness/fake_groq.h"
#include "../tests/harness/scratch_dir.h"
#include "quindra_win/app_main.h"
#include "quindra_win/ui/tray.h"
#include "quindra_win/utils/trace.h"

// Last: Xlib's macros clash with the headers above.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

// ---- the heap, as operator new sees it ---------------------------------------------

namespace {
FILE* g_out = nullptr;
std::atomic<long long> g_live{0};
std::atomic<long long> g_peak{0};

// The benchmark's own thread (its requests to the loopback service's
// records, say) is not the program: its allocations are not counted.
thread_local bool t_uncounted = false;
void note_alloc(void* p) {
    if (!p || t_uncounted) return;
    const long long now = g_live.fetch_add(static_cast<long long>(malloc_usable_size(p))) +
                          static_cast<long long>(malloc_usable_size(p));
    long long peak = g_peak.load(std::memory_order_relaxed);
    while (now > peak && !g_peak.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
    }
}
void note_free(void* p) {
    if (p && !t_uncounted) g_live.fetch_sub(static_cast<long long>(malloc_usable_size(p)));
}
void* counted(std::size_t n) {
    void* p = std::malloc(n ? n : 1);
    if (!p) throw std::bad_alloc();
    note_alloc(p);
    return p;
}
void* counted_aligned(std::size_t n, std::align_val_t a) {
    void* p = nullptr;
    if (posix_memalign(&p, std::max(sizeof(void*), static_cast<std::size_t>(a)), n ? n : 1) != 0) throw std::bad_alloc();
    note_alloc(p);
    return p;
}
void release(void* p) {
    note_free(p);
    std::free(p);
}
}  // namespace

void* operator new(std::size_t n) { return counted(n); }
void* operator new[](std::size_t n) { return counted(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
    try {
        return counted(n);
    } catch (...) {
        return nullptr;
    }
}
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
    try {
        return counted(n);
    } catch (...) {
        return nullptr;
    }
}
void* operator new(std::size_t n, std::align_val_t a) { return counted_aligned(n, a); }
void* operator new[](std::size_t n, std::align_val_t a) { return counted_aligned(n, a); }
void operator delete(void* p) noexcept { release(p); }
void operator delete[](void* p) noexcept { release(p); }
void operator delete(void* p, std::size_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t) noexcept { release(p); }
void operator delete(void* p, std::align_val_t) noexcept { release(p); }
void operator delete[](void* p, std::align_val_t) noexcept { release(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { release(p); }

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double now_ms() { return std::chrono::duration<double, std::milli>(Clock::now().time_since_epoch()).count(); }

// The marks of the run under way from its release on (a segment sent while
// the key was held marks too), the first of each, and the heap's peak since
// the release at each.
std::mutex g_mutex;
std::condition_variable g_cv;
std::string g_release_mark = "hotkey_release";
bool g_released = false;
std::map<std::string, double> g_marks;
std::map<std::string, long long> g_peak_at;
long long g_live_at_release = 0;

void on_mark(const char* mark) {
    const double t = now_ms();
    const std::string name = mark;
    const long long live = g_live.load();
    std::lock_guard lock(g_mutex);
    if (!g_released) {
        if (name != g_release_mark) return;
        // From here on the peak is the release's.
        g_released = true;
        g_live_at_release = live;
        g_peak.store(live);
    }
    if (!g_marks.emplace(name, t).second) return;
    g_peak_at.emplace(name, g_peak.load());
    g_cv.notify_all();
}

double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

struct Figures {
    std::vector<double> to_request, to_upload, peak_mb, kept_mb;
    std::vector<std::string> time_path;  // ms after the release at each mark
    std::vector<std::string> peak_path;  // the peak (MB above the release's) as it stood at each mark
};

double mb(long long bytes) { return static_cast<double>(bytes) / (1024.0 * 1024.0); }

// One recording of `seconds`, held with XTest; the job's end is its last
// service request answered and its result handed on (the paste posted, or
// the command's toast).
bool one_run(Display* d, double seconds, bool command, Figures& f, quindra::testing::FakeGroq& groq) {
    const KeyCode ctrl_r = XKeysymToKeycode(d, XK_Control_R), shift = XKeysymToKeycode(d, XK_Shift_L);
    const std::size_t requests_before = groq.requests().size();
    const long long live_before = g_live.load();
    {
        std::lock_guard lock(g_mutex);
        g_marks.clear();
        g_peak_at.clear();
        g_released = false;
        // A voice command at its cap ends before the key goes up: its
        // "release" is the stop the cap asked for.
        g_release_mark = command ? "stop_handler" : "hotkey_release";
    }
    if (command) XTestFakeKeyEvent(d, shift, True, CurrentTime);
    XTestFakeKeyEvent(d, ctrl_r, True, CurrentTime);
    XSync(d, False);
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    XTestFakeKeyEvent(d, ctrl_r, False, CurrentTime);
    if (command) XTestFakeKeyEvent(d, shift, False, CurrentTime);
    XSync(d, False);
    std::unique_lock lock(g_mutex);
    if (!g_cv.wait_for(lock, std::chrono::seconds(30), [] { return g_marks.count("upload_body") > 0; })) {
        std::fprintf(g_out, "  %.0f s: no upload within 30 s\n", seconds);
        return false;
    }
    lock.unlock();
    // The job ends with its last request: wait for the service to have seen
    // them all (the transcription, and a dictation's cleanup), then for the
    // job to let go of what it held.
    const std::size_t expected = requests_before + (command ? 1 : 2);
    for (int i = 0; i < 300 && groq.requests().size() < expected; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    lock.lock();
    const double t_release = g_marks.at(g_release_mark);
    f.to_request.push_back(g_marks.at("transcribe_start") - t_release);
    f.to_upload.push_back(g_marks.at("upload_body") - t_release);
    f.peak_mb.push_back(mb(g_peak.load() - g_live_at_release));
    std::string where;
    for (const char* m : {"clip_joined", "transcribe_start", "upload_body", "transcribe_end", "cleanup_end",
                          "paste_posted"})
        if (g_peak_at.count(m)) {
            char part[64];
            std::snprintf(part, sizeof part, " %s %.2f", m, mb(g_peak_at.at(m) - g_live_at_release));
            where += part;
        }
    f.peak_path.push_back(where);
    std::string times;
    for (const char* m : {"stop_handler", "flag_lowered", "stream_closed", "clip_joined", "transcribe_start",
                          "upload_body"})
        if (g_marks.count(m)) {
            char part[64];
            std::snprintf(part, sizeof part, " %s %.2f", m, g_marks.at(m) - t_release);
            times += part;
        }
    f.time_path.push_back(times);
    lock.unlock();
    f.kept_mb.push_back(mb(g_live.load() - live_before));
    return true;
}

void drive(int runs, double long_s, bool command, quindra::testing::FakeGroq* groq) {
    t_uncounted = true;
    for (int i = 0; i < 200 && !quindra::controller_ref(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    Display* d = XOpenDisplay(nullptr);
    // Recordings not counted first: what the program sets up once (the
    // service connection) is not the release's, and the Recent menu, which
    // the release rebuilds, holds its 10 results from then on. Then the two
    // lengths take turns, so that neither finds the program in another state.
    Figures warm_up;
    for (int i = 0; i < 10; ++i) one_run(d, 2.0, command, warm_up, *groq);
    std::map<double, Figures> by_length;
    for (int r = 0; r < runs; ++r) {
        for (double seconds : {2.0, long_s}) {
            if (!one_run(d, seconds, command, by_length[seconds], *groq)) continue;
            const Figures& f = by_length[seconds];
            std::fprintf(g_out, "  %4.0f s run %d: release -> upload start %7.2f ms, peak extra %6.2f MB, kept %6.2f MB\n",
                         seconds, r + 1, f.to_upload.back(), f.peak_mb.back(), f.kept_mb.back());
            std::fprintf(g_out, "           ms by mark:%s\n", f.time_path.back().c_str());
            std::fprintf(g_out, "           peak by mark (MB):%s\n", f.peak_path.back().c_str());
            std::fflush(g_out);
        }
    }
    XCloseDisplay(d);
    std::fprintf(g_out, "\nrelease_memory: %s, median of %d runs\n",
                 command ? "voice commands (one clip, handed over whole)" : "dictations (segmented while recording)",
                 runs);
    std::fprintf(g_out, "  %-8s %26s %26s %22s %18s\n", "length", "release -> request start", "release -> upload start",
                 "peak extra at release", "kept after job");
    for (auto& [seconds, f] : by_length) {
        char request[32] = "n/a";
        if (!f.to_request.empty()) std::snprintf(request, sizeof request, "%.2f ms", median(f.to_request));
        std::fprintf(g_out, "  %-8s %26s %23.2f ms %19.2f MB %15.2f MB\n",
                     (std::to_string(static_cast<int>(seconds)) + " s").c_str(), request, median(f.to_upload),
                     median(f.peak_mb), median(f.kept_mb));
    }
    const Figures& s = by_length[2.0];
    const Figures& l = by_length[long_s];
    std::fprintf(g_out,
                 "goals for %.0f s: peak extra < 6 MB (%.2f), kept ~ 0 (%.2f MB), upload start within 2 ms of "
                 "2 s (%+.2f ms)\n",
                 long_s, median(l.peak_mb), median(l.kept_mb), median(l.to_upload) - median(s.to_upload));
    std::fflush(g_out);
    if (auto* app = quindra::controller_ref()) app->_on_quit();
}

}  // namespace

int main(int argc, char** argv) {
    int runs = 3;
    double long_s = 61;
    bool command = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--runs" && i + 1 < argc) runs = std::max(1, std::atoi(argv[++i]));
        else if (a == "--long" && i + 1 < argc) long_s = std::max(2.0, std::atof(argv[++i]));
        else if (a == "--single-clip") command = true;
    }
    g_out = fdopen(dup(STDOUT_FILENO), "w");
    static quindra::testing::FakeGroq groq;
    groq.set_default({{"path", quindra::testing::FakeGroq::TRANSCRIPTIONS}, {"status", 200},
                      {"body", {{"text", "make this professional"}}}});
    groq.set_default({{"path", quindra::testing::FakeGroq::CHAT}, {"status", 200}, {"chat", "Done."}});
    const fs::path appdata = quindra::testing::scratch_dir("quindra_release_");
    fs::create_directories(appdata / "Quindra");
    std::ofstream(appdata / "Quindra" / "credentials.json") << R"({"groq_key": "gsk_bench"})";
    fs::permissions(appdata / "Quindra" / "credentials.json", fs::perms::owner_read | fs::perms::owner_write);
    std::ofstream(appdata / "Quindra" / "preferences.json") << "{\r\n  \"onboarded\": true\r\n}";
    setenv("APPDATA", appdata.c_str(), 1);
    setenv("QUINDRA_API_URL", groq.base_url().c_str(), 1);
    setenv("QUINDRA_CA_BUNDLE", groq.ca_bundle().c_str(), 1);
    unsetenv("https_proxy");
    unsetenv("all_proxy");
    std::fprintf(g_out, "storage folder (log): %s\n", appdata.c_str());
    std::fflush(g_out);
    quindra::trace_hook().store(on_mark);
    std::thread(drive, runs, long_s, command, &groq).detach();
    // The program's own arguments: none.
    int none = 1;
    return quindra::run_main(none, argv);
}
