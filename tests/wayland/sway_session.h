// Helpers for tests on the headless sway of tests/harness/desktop --sway:
// programs started and ended by the test, sway's tree, screenshots.
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace quindra::testing {

// Output of a shell command (its standard output), and its exit status.
struct RunResult {
    int status = -1;
    std::string out;
};
inline RunResult run(const std::string& cmd) {
    RunResult r;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return r;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
    int st = pclose(p);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return r;
}

inline bool wait_until(const std::function<bool()>& ok, std::chrono::milliseconds timeout) {
    auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
        if (ok()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return ok();
}

inline std::string read_file(const std::filesystem::path& p) {
    std::ifstream f(p, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// A program of the test's own, ended (SIGTERM, then SIGKILL) when it goes.
class Child {
public:
    Child() = default;
    explicit Child(const std::vector<std::string>& argv) {
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        if (posix_spawnp(&pid_, args[0], nullptr, nullptr, args.data(), environ) != 0) pid_ = -1;
    }
    Child(Child&& o) noexcept : pid_(o.pid_) { o.pid_ = -1; }
    Child& operator=(Child&& o) noexcept {
        stop();
        pid_ = o.pid_;
        o.pid_ = -1;
        return *this;
    }
    ~Child() { stop(); }
    pid_t pid() const { return pid_; }
    bool running() const { return pid_ > 0 && waitpid(pid_, nullptr, WNOHANG) == 0; }
    void stop() {
        if (pid_ <= 0) return;
        kill(pid_, SIGTERM);
        for (int i = 0; i < 40 && waitpid(pid_, nullptr, WNOHANG) == 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        if (waitpid(pid_, nullptr, WNOHANG) == 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
};

// sway's tree, and the focused window in it.
inline nlohmann::json sway_tree() {
    RunResult r = run("swaymsg -r -t get_tree");
    auto j = nlohmann::json::parse(r.out, nullptr, false);
    return j.is_discarded() ? nlohmann::json::object() : j;
}
inline std::optional<nlohmann::json> focused_node(const nlohmann::json& n) {
    if (n.value("focused", false) && n.contains("pid")) return n;
    for (const char* key : {"nodes", "floating_nodes"})
        if (n.contains(key))
            for (const auto& c : n[key])
                if (auto f = focused_node(c)) return f;
    return std::nullopt;
}
inline long focused_pid() {
    auto f = focused_node(sway_tree());
    return f && (*f)["pid"].is_number_integer() ? (*f)["pid"].get<long>() : 0;
}
// Gives the focus to the window of process `pid` and waits until sway says so.
inline bool focus_pid(long pid) {
    run("swaymsg '[pid=" + std::to_string(pid) + "] focus' >/dev/null 2>&1");
    return wait_until([&] { return focused_pid() == pid; }, std::chrono::seconds(5));
}
// Whether some window of process `pid` (or of a child of it) is mapped.
inline bool has_window(long pid) {
    std::function<bool(const nlohmann::json&)> find = [&](const nlohmann::json& n) {
        if (n.contains("pid") && n["pid"].is_number_integer() && n["pid"].get<long>() == pid) return true;
        for (const char* key : {"nodes", "floating_nodes"})
            if (n.contains(key))
                for (const auto& c : n[key])
                    if (find(c)) return true;
        return false;
    };
    return find(sway_tree());
}

}  // namespace quindra::testing
