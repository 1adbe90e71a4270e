// From the hotkey's release to Ctrl+V at the target, measured on the real
// program: it starts build/quindra against the loopback service (AI Cleanup
// on, as by default) with a stored key, gives the keyboard focus to a plain
// X window of its own, holds Right Ctrl with XTest for each dictation, and
// takes the release and the arrival of Ctrl+V from that window's X events,
// stamped by the X server. The program's own timing marks
// (QUINDRA_TRACE_FILE) split the time by stage. Run inside the headless
// desktop:
//
//   tests/harness/desktop build/bench/e2e_latency [--runs N] [--hold S] [--in-process]
//
// Each dictation is held 1.2 s by default: a recording shorter than the
// recorder's 1 s minimum waits for the rest of that second at the release,
// which would be measured as latency; --hold 0.8 shows that wait.
//
// --in-process runs the program's start-up and main loop inside this
// process instead (marks only, from the listener's release to Ctrl+V sent),
// as earlier versions of this benchmark did.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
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
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../tests/harness/fake_groq.h"
#include "quindra_win/app_main.h"
#include "quindra_win/ui/tray.h"
#include "quindra_win/utils/trace.h"

// Last: Xlib's macros clash with the headers above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using Marks = std::map<std::string, double>;  // mark -> steady clock, ms (the first of a run)

FILE* g_out = nullptr;

double now_ms() {
    return std::chrono::duration<double, std::milli>(Clock::now().time_since_epoch()).count();
}

struct Stage {
    const char* name;
    const char* from;
    const char* to;
    const char* kind;  // poll, settle, clipboard, tls, own, recorder, x
};

// In road order. "x_release" and "x_ctrlv" are the target's X events.
const Stage kStages[] = {
    {"X server -> hotkey listener", "x_release", "hotkey_release", "x"},
    {"poll wait for stop_recording", "hotkey_release", "stop_handler", "poll"},
    {"stop feedback (menu, icon, sound, overlay)", "stop_handler", "recorder_stop", "own"},
    {"recorder min-duration wait (1 s)", "recorder_stop", "flag_lowered", "recorder"},
    {"settle (block in flight)", "flag_lowered", "settled", "settle"},
    {"stream stop + close", "settled", "stream_closed", "recorder"},
    {"join clip + completion handler", "stream_closed", "clip_joined", "own"},
    {"worker start + WAV encoding", "clip_joined", "transcribe_start", "own"},
    {"transcription request", "transcribe_start", "transcribe_end", "tls"},
    {"cleanup request (with context)", "transcribe_end", "cleanup_end", "tls"},
    {"rules + post paste", "cleanup_end", "paste_posted", "own"},
    {"poll wait for paste_text", "paste_posted", "paste_handler", "poll"},
    {"clipboard save + write (confirmed)", "paste_handler", "clipboard_set", "clipboard"},
    {"clipboard settle", "clipboard_set", "settle_done", "settle"},
    {"modifier release + Ctrl+V", "settle_done", "ctrlv_sent", "own"},
    {"Ctrl+V sent -> at the target", "ctrlv_sent", "x_ctrlv", "x"},
};

double pct(std::vector<double> v, double q) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size() - 1) + 0.5))];
}

void line(const std::string& name, const std::vector<double>& v) {
    std::fprintf(g_out, "  %-46s p50 %8.2f ms   p95 %8.2f ms\n", name.c_str(), pct(v, 0.5), pct(v, 0.95));
}

void report(const std::vector<Marks>& runs, const char* total_from, const char* total_to, const char* title) {
    std::map<std::string, std::vector<double>> stage, kind;
    std::vector<double> total, other;
    for (const Marks& m : runs) {
        if (!m.count(total_from) || !m.count(total_to)) continue;
        const double t = m.at(total_to) - m.at(total_from);
        total.push_back(t);
        double covered = 0;
        std::map<std::string, double> per_kind;
        for (const Stage& s : kStages) {
            if (!m.count(s.from) || !m.count(s.to)) continue;
            const double d = m.at(s.to) - m.at(s.from);
            stage[s.name].push_back(d);
            per_kind[s.kind] += d;
            covered += d;
        }
        for (auto& [k, d] : per_kind) kind[k].push_back(d);
        other.push_back(t - covered);
        if (m.count("stream_reopened") && m.count("clip_joined"))
            stage["(stream reopen, UI thread, beside the job)"].push_back(m.at("stream_reopened") -
                                                                           m.at("clip_joined"));
    }
    std::fprintf(g_out, "%s, %zu runs\n", title, total.size());
    if (total.empty()) return;
    line("TOTAL", total);
    std::fprintf(g_out, " by stage:\n");
    for (const Stage& s : kStages)
        if (stage.count(s.name)) line(s.name, stage[s.name]);
    if (stage.count("(stream reopen, UI thread, beside the job)"))
        line("(stream reopen, UI thread, beside the job)", stage["(stream reopen, UI thread, beside the job)"]);
    std::fprintf(g_out, " split:\n");
    const std::pair<const char*, const char*> kinds[] = {
        {"poll", "event poll waits"},           {"settle", "settles (audio, clipboard)"},
        {"clipboard", "clipboard save + write"}, {"tls", "TLS requests (loopback service)"},
        {"recorder", "recorder (min duration, stream close)"}, {"x", "X server and hotkey delivery"},
        {"own", "own work"}};
    for (auto [k, name] : kinds)
        if (kind.count(k)) line(name, kind[k]);
    line("not covered by marks", other);
}

// ---- the real program ---------------------------------------------------------

// The target: a plain X window with the keyboard focus; it notes the server
// time of Right Ctrl's release and of the V pressed with Ctrl.
struct Target {
    Display* d = nullptr;
    Window w = 0;
    KeyCode ctrl_r = 0, v = 0;

    bool open() {
        d = XOpenDisplay(nullptr);
        if (!d) return false;
        // A focus asked for before the window is viewable is refused; it is
        // asked again.
        XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
        ctrl_r = XKeysymToKeycode(d, XK_Control_R);
        v = XKeysymToKeycode(d, XK_v);
        w = XCreateSimpleWindow(d, DefaultRootWindow(d), 40, 40, 320, 120, 0, 0, 0xffffff);
        XStoreName(d, w, "Quindra latency target");
        XSelectInput(d, w, KeyPressMask | KeyReleaseMask | FocusChangeMask | StructureNotifyMask);
        XMapRaised(d, w);
        XSync(d, False);
        return focus();
    }
    bool focus() {
        for (int i = 0; i < 300; ++i) {
            XSetInputFocus(d, w, RevertToParent, CurrentTime);
            XSync(d, False);
            Window f = 0;
            int revert = 0;
            XGetInputFocus(d, &f, &revert);
            if (f == w) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }
    // Waits for the two events of one dictation; their server times in ms.
    bool wait(unsigned long& release, unsigned long& ctrlv, std::chrono::seconds limit) {
        release = ctrlv = 0;
        const auto end = Clock::now() + limit;
        while (Clock::now() < end && (!release || !ctrlv)) {
            while (XPending(d)) {
                XEvent e;
                XNextEvent(d, &e);
                if (e.type == KeyRelease && e.xkey.keycode == ctrl_r && !release) release = e.xkey.time;
                if (e.type == KeyPress && e.xkey.keycode == v && (e.xkey.state & ControlMask) && release && !ctrlv)
                    ctrlv = e.xkey.time;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return release && ctrlv;
    }
    void drain() {
        while (XPending(d)) {
            XEvent e;
            XNextEvent(d, &e);
        }
    }
};

// The X server's clock is the system's monotonic clock in ms, cut to 32 bits:
// a server time maps onto the steady clock near `near_ms`.
double server_ms_to_steady(unsigned long t, double near_ms) {
    const double wrap = 4294967296.0;
    double base = std::floor(near_ms / wrap) * wrap;
    double out = base + static_cast<double>(t);
    if (out - near_ms > wrap / 2) out -= wrap;
    if (near_ms - out > wrap / 2) out += wrap;
    return out;
}

Marks read_marks(const fs::path& file, std::streamoff& offset) {
    Marks m;
    std::ifstream in(file);
    in.seekg(offset);
    std::string name;
    long long ns = 0;
    while (in >> name >> ns) {
        if (!m.count(name)) m[name] = static_cast<double>(ns) / 1e6;
        offset = in.tellg();
    }
    return m;
}

void set_storage(const fs::path& appdata) {
    fs::create_directories(appdata / "Quindra");
    std::ofstream(appdata / "Quindra" / "credentials.json") << R"({"groq_key": "gsk_bench"})";
    fs::permissions(appdata / "Quindra" / "credentials.json", fs::perms::owner_read | fs::perms::owner_write);
    std::ofstream(appdata / "Quindra" / "preferences.json") << "{\r\n  \"onboarded\": true\r\n}";
}

int run_real(int runs, double hold_s, quindra::testing::FakeGroq& groq, const fs::path& self) {
    const fs::path program = fs::canonical(self).parent_path().parent_path() / "quindra";
    if (!fs::exists(program)) {
        std::fprintf(g_out, "e2e_latency: no program at %s\n", program.c_str());
        return 1;
    }
    const fs::path appdata = quindra::testing::scratch_dir("quindra_e2e_");
    set_storage(appdata);
    const fs::path trace = appdata / "marks.txt";
    std::ofstream(trace).close();

    Target target;
    if (!target.open()) {
        std::fprintf(g_out, "e2e_latency: the target window did not get the focus\n");
        return 1;
    }
    std::vector<std::string> env_strings;
    for (char** e = environ; *e; ++e) {
        std::string s = *e;
        if (s.rfind("https_proxy=", 0) == 0 || s.rfind("all_proxy=", 0) == 0) continue;
        env_strings.push_back(s);
    }
    env_strings.push_back("APPDATA=" + appdata.string());
    env_strings.push_back("QUINDRA_API_URL=" + groq.base_url());
    env_strings.push_back("QUINDRA_CA_BUNDLE=" + groq.ca_bundle().string());
    env_strings.push_back("QUINDRA_TRACE_FILE=" + trace.string());
    std::vector<char*> envp;
    for (auto& s : env_strings) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::string prog = program.string();
    char* argv[] = {prog.data(), nullptr};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    if (posix_spawn(&pid, prog.c_str(), &fa, nullptr, argv, envp.data()) != 0) {
        std::fprintf(g_out, "e2e_latency: cannot start %s\n", prog.c_str());
        return 1;
    }
    std::fprintf(g_out, "program %s (pid %d), storage folder (log): %s\n", prog.c_str(), pid, appdata.c_str());
    std::fflush(g_out);
    // Up once its listener runs (its log says so), then the pre-buffer fills.
    const fs::path log = appdata / "Quindra" / "Quindra.log";
    for (int i = 0; i < 400; ++i) {
        std::ifstream in(log);
        std::stringstream ss;
        ss << in.rdbuf();
        if (ss.str().find("Quindra is running in the system tray") != std::string::npos) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));

    std::vector<Marks> all;
    std::streamoff offset = 0;
    for (int r = 0; r < runs; ++r) {
        target.focus();
        target.drain();
        read_marks(trace, offset);  // what came before this run
        XTestFakeKeyEvent(target.d, target.ctrl_r, True, CurrentTime);
        XSync(target.d, False);
        std::this_thread::sleep_for(std::chrono::duration<double>(hold_s));
        XTestFakeKeyEvent(target.d, target.ctrl_r, False, CurrentTime);
        XSync(target.d, False);
        unsigned long xr = 0, xv = 0;
        if (!target.wait(xr, xv, std::chrono::seconds(15))) {
            std::fprintf(g_out, "run %d: no Ctrl+V at the target within 15 s\n", r);
            continue;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(900));  // restore, reopen, marks written
        Marks m = read_marks(trace, offset);
        const double near = now_ms();
        m["x_release"] = server_ms_to_steady(xr, near);
        m["x_ctrlv"] = server_ms_to_steady(xv, near);
        std::fprintf(g_out, "run %2d: release -> Ctrl+V at the target %4lu ms\n", r, xv - xr);
        all.push_back(std::move(m));
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    kill(pid, SIGTERM);
    for (int i = 0; i < 100 && waitpid(pid, nullptr, WNOHANG) == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    char title[160];
    std::snprintf(title, sizeof title,
                  "e2e_latency (real program): hotkey release -> Ctrl+V at the target (X server times), "
                  "%.1f s dictations",
                  hold_s);
    report(all, "x_release", "x_ctrlv", title);
    std::fprintf(g_out, "service requests seen: %zu (goal: release -> Ctrl+V p50 <= 40 ms, p95 <= 70 ms)\n",
                 groq.requests().size());
    return 0;
}

// ---- in process -------------------------------------------------------------------

std::mutex g_mutex;
std::condition_variable g_cv;
Marks g_marks;

void on_mark(const char* mark) {
    const double t = now_ms();
    std::lock_guard lock(g_mutex);
    g_marks.emplace(mark, t);
    g_cv.notify_all();
}

void drive_in_process(int runs, double hold_s, quindra::testing::FakeGroq* groq) {
    std::vector<Marks> all;
    for (int i = 0; i < 200 && !quindra::controller_ref(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    Display* d = XOpenDisplay(nullptr);
    const KeyCode ctrl_r = XKeysymToKeycode(d, XK_Control_R);
    for (int r = 0; r < runs; ++r) {
        {
            std::lock_guard lock(g_mutex);
            g_marks.clear();
        }
        XTestFakeKeyEvent(d, ctrl_r, True, CurrentTime);
        XSync(d, False);
        std::this_thread::sleep_for(std::chrono::duration<double>(hold_s));
        XTestFakeKeyEvent(d, ctrl_r, False, CurrentTime);
        XSync(d, False);
        std::unique_lock lock(g_mutex);
        if (!g_cv.wait_for(lock, std::chrono::seconds(15), [] { return g_marks.count("ctrlv_sent") > 0; })) {
            std::fprintf(g_out, "run %d: no paste within 15 s\n", r);
            continue;
        }
        lock.unlock();
        std::this_thread::sleep_for(std::chrono::milliseconds(900));
        lock.lock();
        all.push_back(g_marks);
    }
    XCloseDisplay(d);
    char title[160];
    std::snprintf(title, sizeof title,
                  "e2e_latency (in process): hotkey listener's release -> Ctrl+V sent, %.1f s dictations", hold_s);
    report(all, "hotkey_release", "ctrlv_sent", title);
    std::fprintf(g_out, "service requests seen: %zu\n", groq->requests().size());
    std::fflush(g_out);
    if (auto* app = quindra::controller_ref()) app->_on_quit();
}

}  // namespace

int main(int argc, char** argv) {
    int runs = 12;
    double hold = 1.2;
    bool in_process = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--runs" && i + 1 < argc) runs = std::max(1, std::atoi(argv[++i]));
        else if (a == "--hold" && i + 1 < argc) hold = std::max(0.05, std::atof(argv[++i]));
        else if (a == "--in-process") in_process = true;
        else if (std::isdigit(static_cast<unsigned char>(a[0]))) runs = std::max(1, std::atoi(a.c_str()));
    }
    // Our figures go to the standard output we were started with; the
    // program sends its own to its log.
    g_out = fdopen(dup(STDOUT_FILENO), "w");
    static quindra::testing::FakeGroq groq;
    groq.set_default({{"path", quindra::testing::FakeGroq::TRANSCRIPTIONS}, {"status", 200},
                      {"body", {{"text", "hello world this is a latency test"}}}});
    groq.set_default({{"path", quindra::testing::FakeGroq::CHAT}, {"status", 200},
                      {"chat", "Hello world, this is a latency test."}});
    if (!in_process) {
        const int rc = run_real(runs, hold, groq, fs::path(argv[0]));
        std::fflush(g_out);
        return rc;
    }
    const fs::path appdata = quindra::testing::scratch_dir("quindra_e2e_");
    set_storage(appdata);
    setenv("APPDATA", appdata.c_str(), 1);
    setenv("QUINDRA_API_URL", groq.base_url().c_str(), 1);
    setenv("QUINDRA_CA_BUNDLE", groq.ca_bundle().c_str(), 1);
    unsetenv("https_proxy");
    unsetenv("all_proxy");
    std::fprintf(g_out, "storage folder (log): %s\n", appdata.c_str());
    std::fflush(g_out);
    quindra::trace_hook().store(on_mark);
    std::thread(drive_in_process, runs, hold, &groq).detach();
    return quindra::run_main(argc, argv);
}
