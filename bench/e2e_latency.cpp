// From the hotkey's release to Ctrl+V sent, through the whole program, with
// the time split by stage. Runs the real start-up and main loop in this
// process against the loopback service, and holds the right Ctrl key with
// XTest from outside (xte). Run inside the headless desktop:
//
//   tests/harness/desktop build/bench/e2e_latency [runs]
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../tests/harness/fake_groq.h"
#include "quindra_win/app_main.h"
#include "quindra_win/ui/tray.h"
#include "quindra_win/utils/trace.h"

namespace {

using Clock = std::chrono::steady_clock;
std::mutex g_mutex;
std::condition_variable g_cv;
std::map<std::string, Clock::time_point> g_marks;
FILE* g_out = nullptr;

void on_mark(const char* mark) {
    auto now = Clock::now();
    std::lock_guard lock(g_mutex);
    g_marks.emplace(mark, now);  // the first of each mark in a run counts
    g_cv.notify_all();
}

bool wait_mark(const std::string& mark, std::chrono::seconds timeout) {
    std::unique_lock lock(g_mutex);
    return g_cv.wait_for(lock, timeout, [&] { return g_marks.count(mark) > 0; });
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

struct Stage {
    const char* name;
    const char* from;
    const char* to;
    bool fixed;  // a wait the design sets, or the audio system's own stop
};

const Stage kStages[] = {
    {"poll wait for stop_recording", "hotkey_release", "stop_handler", true},
    {"stop feedback (menu, icon, sound, overlay)", "stop_handler", "recorder_stop", false},
    {"recorder min-duration wait", "recorder_stop", "flag_lowered", true},
    {"20 ms settle", "flag_lowered", "settled", true},
    {"stream stop + close", "settled", "stream_closed", true},
    {"join clip + completion handler", "stream_closed", "clip_joined", false},
    {"worker start + WAV encoding", "clip_joined", "transcribe_start", false},
    {"transcription request", "transcribe_start", "transcribe_end", false},
    {"cleanup request (with context)", "transcribe_end", "cleanup_end", false},
    {"rules + post paste", "cleanup_end", "paste_posted", false},
    {"poll wait for paste_text", "paste_posted", "paste_handler", true},
    {"clipboard save + write", "paste_handler", "clipboard_set", false},
    {"50 ms clipboard settle", "clipboard_set", "settle_done", true},
    {"modifier release + Ctrl+V", "settle_done", "ctrlv_sent", false},
};

void summarize(const char* name, std::vector<double> v) {
    std::sort(v.begin(), v.end());
    auto at = [&](double q) { return v[std::min(v.size() - 1, static_cast<size_t>(q * (v.size() - 1) + 0.5))]; };
    std::fprintf(g_out, "  %-44s median %8.2f ms   p95 %8.2f ms\n", name, at(0.5), at(0.95));
}

void drive(int runs, quindra::testing::FakeGroq* groq) {
    std::map<std::string, std::vector<double>> stage_ms;
    std::vector<double> total, overhead;
    // Wait until the program is up and its listener runs.
    for (int i = 0; i < 200 && !quindra::controller_ref(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    for (int r = 0; r < runs; ++r) {
        {
            std::lock_guard lock(g_mutex);
            g_marks.clear();
        }
        std::system("xte 'keydown Control_R'");
        std::this_thread::sleep_for(std::chrono::seconds(2));
        std::system("xte 'keyup Control_R'");
        if (!wait_mark("ctrlv_sent", std::chrono::seconds(15))) {
            std::fprintf(g_out, "run %d: no paste within 15 s\n", r);
            continue;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(700));  // restore + reopen
        std::lock_guard lock(g_mutex);
        bool complete = true;
        double fixed = 0;
        for (const Stage& s : kStages) {
            if (!g_marks.count(s.from) || !g_marks.count(s.to)) {
                complete = false;
                continue;
            }
            double d = ms(g_marks[s.to] - g_marks[s.from]);
            stage_ms[s.name].push_back(d);
            if (s.fixed) fixed += d;
        }
        if (!complete) std::fprintf(g_out, "run %d: some marks missing\n", r);
        double t = ms(g_marks["ctrlv_sent"] - g_marks["hotkey_release"]);
        total.push_back(t);
        overhead.push_back(t - fixed);
        if (g_marks.count("stream_reopened"))
            stage_ms["stream reopen (UI thread, beside the job)"].push_back(
                ms(g_marks["stream_reopened"] - g_marks["clip_joined"]));
    }
    std::fprintf(g_out, "e2e_latency: hotkey release -> Ctrl+V sent, 2 s recordings, %zu runs\n", total.size());
    if (!total.empty()) {
        for (const Stage& s : kStages)
            if (stage_ms.count(s.name)) summarize(s.name, stage_ms[s.name]);
        summarize("stream reopen (UI thread, beside the job)", stage_ms["stream reopen (UI thread, beside the job)"]);
        summarize("TOTAL", total);
        summarize("outside fixed waits and stream stop (goal p95 < 15)", overhead);
    }
    auto reqs = groq->requests();
    std::fprintf(g_out, "service requests seen: %zu\n", reqs.size());
    std::fflush(g_out);
    if (auto* app = quindra::controller_ref()) app->_on_quit();
}

}  // namespace

int main(int argc, char** argv) {
    int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
    // Our figures go to the standard output we were started with; the
    // program sends its own to its log.
    g_out = fdopen(dup(STDOUT_FILENO), "w");
    static quindra::testing::FakeGroq groq;
    groq.set_default({{"path", quindra::testing::FakeGroq::TRANSCRIPTIONS}, {"status", 200},
                      {"body", {{"text", "hello world this is a latency test"}}}});
    groq.set_default({{"path", quindra::testing::FakeGroq::CHAT}, {"status", 200},
                      {"chat", "Hello world, this is a latency test."}});

    const std::filesystem::path appdata = quindra::testing::scratch_dir("quindra_e2e_");
    std::filesystem::create_directories(appdata / "Quindra");
    std::ofstream(appdata / "Quindra" / "credentials.json") << R"({"groq_key": "gsk_bench"})";
    std::ofstream(appdata / "Quindra" / "preferences.json") << "{\r\n  \"onboarded\": true\r\n}";
    setenv("APPDATA", appdata.c_str(), 1);
    setenv("QUINDRA_API_URL", groq.base_url().c_str(), 1);
    setenv("QUINDRA_CA_BUNDLE", groq.ca_bundle().c_str(), 1);
    unsetenv("https_proxy");
    unsetenv("all_proxy");
    std::fprintf(g_out, "storage folder (log): %s\n", appdata.c_str());
    std::fflush(g_out);

    quindra::trace_hook().store(on_mark);
    std::thread(drive, runs, &groq).detach();
    return quindra::run_main(argc, argv);
}
