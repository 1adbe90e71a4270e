// Test-side driver of tests/tools/target_window: starts it, sends it
// commands and waits for what it reports.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <limits.h>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace quindra::testing {

inline std::string exe_dir() {
    char buf[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    std::string p(buf, n > 0 ? static_cast<size_t>(n) : 0);
    return p.substr(0, p.find_last_of('/'));
}

// Runs a shell command line and returns its exit status.
inline int sh(const std::string& cmd) { return std::system(cmd.c_str()); }

// A window mapped before the window manager runs never gets the focus, so
// wait (at most 5 s) until one has announced itself on the root window.
inline void wait_for_window_manager() {
    for (int i = 0; i < 100; ++i) {
        if (sh("xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id'") == 0) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

class TargetWindow {
public:
    using Clock = std::chrono::steady_clock;

    // `exe`: the target program; by default tools/target_window beside ours.
    explicit TargetWindow(const std::string& title = "Quindra test target", std::string exe = "") {
        wait_for_window_manager();
        if (exe.empty()) exe = exe_dir() + "/tools/target_window";
        int in[2], out[2];
        if (pipe(in) || pipe(out)) throw std::runtime_error("pipe");
        pid_ = fork();
        if (pid_ == 0) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            close(in[1]);
            close(out[0]);
            execl(exe.c_str(), exe.c_str(), "--title", title.c_str(), (char*)nullptr);
            _exit(127);
        }
        close(in[0]);
        close(out[1]);
        to_ = in[1];
        from_ = out[0];
        reader_ = std::thread([this] { read_loop(); });
    }

    ~TargetWindow() {
        send("quit");
        close(to_);
        int status;
        for (int i = 0; i < 100; ++i) {
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, &status, 0);
        }
        if (reader_.joinable()) reader_.join();
        close(from_);
    }

    pid_t pid() const { return pid_; }

    void send(const std::string& line) {
        std::string l = line + "\n";
        (void)!::write(to_, l.data(), l.size());
    }

    // Waits until a reported line satisfies `pred`; returns that line or ""
    // after the time-out. Lines seen before the call count too when
    // `from_start` is set.
    std::string wait_line(const std::function<bool(const std::string&)>& pred, double timeout_s,
                          bool from_start = false) {
        std::unique_lock lock(m_);
        size_t i = from_start ? 0 : lines_.size();
        auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                           std::chrono::duration<double>(timeout_s));
        for (;;) {
            for (; i < lines_.size(); ++i)
                if (pred(lines_[i])) return lines_[i];
            if (cv_.wait_until(lock, deadline) == std::cv_status::timeout && i == lines_.size())
                return "";
        }
    }

    // Waits for READY; returns the window id (0 on time-out).
    unsigned long wait_ready(double timeout_s = 10) {
        std::string l = wait_line([](const std::string& s) { return s.rfind("READY ", 0) == 0; },
                                  timeout_s, true);
        return l.empty() ? 0 : std::stoul(l.substr(6));
    }

    // The text the field holds now (its last report).
    std::string text() {
        std::lock_guard lock(m_);
        return text_;
    }

    // Waits until the field's text equals `want`; true when it did.
    bool wait_text(const std::string& want, double timeout_s) {
        return !wait_line([&](const std::string& s) { return s == "TEXT " + want; }, timeout_s,
                          true)
                    .empty() ||
               text() == want;
    }

    // Time at which the field first reported `want`, searching the lines that
    // arrive after the call.
    Clock::time_point wait_text_time(const std::string& want, double timeout_s) {
        std::unique_lock lock(m_);
        size_t i = lines_.size();
        auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                           std::chrono::duration<double>(timeout_s));
        for (;;) {
            for (; i < lines_.size(); ++i)
                if (lines_[i] == "TEXT " + want) return times_[i];
            if (cv_.wait_until(lock, deadline) == std::cv_status::timeout && i == lines_.size())
                return Clock::time_point{};
        }
    }

    void clear_lines() {
        std::lock_guard lock(m_);
        lines_.clear();
        times_.clear();
    }

private:
    void read_loop() {
        std::string buf;
        char chunk[4096];
        for (;;) {
            ssize_t n = ::read(from_, chunk, sizeof chunk);
            if (n <= 0) break;
            auto now = Clock::now();
            buf.append(chunk, static_cast<size_t>(n));
            size_t nl;
            while ((nl = buf.find('\n')) != std::string::npos) {
                std::string line = buf.substr(0, nl);
                buf.erase(0, nl + 1);
                std::lock_guard lock(m_);
                if (line.rfind("TEXT ", 0) == 0) text_ = line.substr(5);
                lines_.push_back(line);
                times_.push_back(now);
                cv_.notify_all();
            }
        }
    }

    pid_t pid_ = -1;
    int to_ = -1, from_ = -1;
    std::thread reader_;
    std::mutex m_;
    std::condition_variable cv_;
    std::vector<std::string> lines_;
    std::vector<Clock::time_point> times_;
    std::string text_;
};

}  // namespace quindra::testing
