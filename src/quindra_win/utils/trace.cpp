/*
 * Appends timing marks to one process-wide file, whose pointer the mutex guards. trace_to_file
 * opens it and installs write_mark as the hook; a later call keeps the file already open and
 * ignores its path.
 */
#include "quindra_win/utils/trace.h"

#include <chrono>
#include <cstdio>
#include <mutex>

namespace quindra {

namespace {

std::mutex g_trace_mutex;
std::FILE* g_trace_file = nullptr;

void write_mark_at(const char* mark, std::chrono::steady_clock::time_point when) {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(when.time_since_epoch()).count();
    std::lock_guard lock(g_trace_mutex);
    if (!g_trace_file) return;
    std::fprintf(g_trace_file, "%s %lld\n", mark, static_cast<long long>(ns));
}

void write_mark(const char* mark) { write_mark_at(mark, std::chrono::steady_clock::now()); }

}  // namespace

void trace_mark_at(const char* mark, std::chrono::steady_clock::time_point when) { write_mark_at(mark, when); }

bool trace_to_file(const std::string& path) {
    std::lock_guard lock(g_trace_mutex);
    if (!g_trace_file) {
        g_trace_file = std::fopen(path.c_str(), "a");
        if (!g_trace_file) return false;
        // Without a buffer each mark leaves the process during its own fprintf, so none is lost if
        // the program ends abruptly.
        std::setvbuf(g_trace_file, nullptr, _IONBF, 0);
    }
    trace_hook().store(write_mark);
    return true;
}

}  // namespace quindra
