// Driving the virtual KWin of tests/harness/desktop --kwin from a test: the
// desktop entries by which KWin grants its restricted protocols, KWin's own
// list of its windows (through a KWin script, whose print lines land in
// KWin's log), and a keyboard at KWin (the kwin_key tool's fake input).
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "sway_session.h"

namespace quindra::testing {

// A desktop entry that lets the program at `exe` use fake input and window
// management (KWin compares the entry's Exec with the client's executable).
inline void allow_at_kwin(const std::string& name, const std::string& exe) {
    const char* apps = std::getenv("QUINDRA_KWIN_APPS");
    if (!apps) return;
    const std::string path = std::filesystem::canonical(exe).string();
    std::ofstream(std::filesystem::path(apps) / (name + ".desktop"))
        << "[Desktop Entry]\nType=Application\nName=" << name << "\nExec=" << path
        << "\nNoDisplay=true\nX-KDE-Wayland-Interfaces=org_kde_kwin_fake_input,org_kde_plasma_"
           "window_management\n";
}

struct KWinWindow {
    long pid = 0;
    int x = 0, y = 0, width = 0, height = 0;
    bool active = false;
};

// Every window KWin manages, as a script of KWin's sees it; empty when the
// script's line did not come within 10 s.
inline std::vector<KWinWindow> kwin_windows() {
    static std::atomic<int> serial{0};
    const std::string mark =
        "QUINDRA-WINDOWS-" + std::to_string(getpid()) + "-" + std::to_string(++serial);
    const std::filesystem::path dir =
        std::filesystem::path(std::getenv("QUINDRA_KWIN_APPS")).parent_path();
    const std::filesystem::path script = dir / (mark + ".js");
    std::ofstream(script)
        << "var out = [];\n"
           "var list = workspace.clientList();\n"
           "for (var i = 0; i < list.length; ++i) {\n"
           "  var w = list[i];\n"
           "  out.push(w.pid + ' ' + w.x + ' ' + w.y + ' ' + w.width + ' ' + w.height + ' ' + "
           "(w.active ? 1 : 0));\n"
           "}\n"
           "print('"
        << mark << " ' + out.join(';') + ' END');\n";
    const std::string bus = "dbus-send --session --print-reply --dest=org.kde.KWin ";
    RunResult loaded = run(bus + "/Scripting org.kde.kwin.Scripting.loadScript string:'" +
                           script.string() + "' string:" + mark);
    std::istringstream words(loaded.out);
    std::string w, id;
    while (words >> w)
        if (w == "int32") words >> id;
    std::vector<KWinWindow> out;
    if (id.empty()) return out;
    run(bus + "/Scripting org.kde.kwin.Scripting.start >/dev/null 2>&1");
    const std::string log = std::getenv("QUINDRA_KWIN_LOG");
    std::string line;
    wait_until(
        [&] {
            std::ifstream f(log);
            std::string l;
            while (std::getline(f, l)) {
                auto at = l.find(mark + " ");
                if (at != std::string::npos && l.find(" END", at) != std::string::npos) {
                    line = l.substr(at + mark.size() + 1);
                    return true;
                }
            }
            return false;
        },
        std::chrono::seconds(10));
    run(bus + "/Scripting org.kde.kwin.Scripting.unloadScript string:" + mark + " >/dev/null 2>&1");
    std::filesystem::remove(script);
    line = line.substr(0, line.rfind(" END"));
    std::istringstream entries(line);
    std::string entry;
    while (std::getline(entries, entry, ';')) {
        std::istringstream f(entry);
        KWinWindow k;
        int active = 0;
        if (f >> k.pid >> k.x >> k.y >> k.width >> k.height >> active) {
            k.active = active != 0;
            out.push_back(k);
        }
    }
    return out;
}

// The kwin_key tool, kept running: one fake input device for the whole test.
class KWinKeyboard {
  public:
    KWinKeyboard() {
        int in[2], out[2];
        if (pipe(in) != 0 || pipe(out) != 0) return;
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, in[0], 0);
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        posix_spawn_file_actions_addclose(&fa, in[1]);
        posix_spawn_file_actions_addclose(&fa, out[0]);
        char* argv[] = {const_cast<char*>(QUINDRA_KWIN_KEY), nullptr};
        if (posix_spawn(&pid_, QUINDRA_KWIN_KEY, &fa, nullptr, argv, environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&fa);
        close(in[0]);
        close(out[1]);
        to_ = in[1];
        from_ = out[0];
        ready_ = answer() == "ready";
    }
    ~KWinKeyboard() {
        if (to_ >= 0) close(to_);
        if (from_ >= 0) close(from_);
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
    }
    bool ready() const { return ready_; }
    // "down F9", "up LEFTSHIFT": true once KWin has handled it.
    bool send(const std::string& line) {
        if (!ready_) return false;
        std::string l = line + "\n";
        if (write(to_, l.data(), l.size()) != static_cast<ssize_t>(l.size())) return false;
        return answer() == "ok";
    }

  private:
    std::string answer() {
        std::string line;
        char c;
        for (;;) {
            pollfd p{from_, POLLIN, 0};
            if (poll(&p, 1, 10000) <= 0 || read(from_, &c, 1) != 1) return line;
            if (c == '\n') return line;
            line += c;
        }
    }
    pid_t pid_ = -1;
    int to_ = -1, from_ = -1;
    bool ready_ = false;
};

}  // namespace quindra::testing
