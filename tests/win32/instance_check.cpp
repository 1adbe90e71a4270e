// The Win32 instance lock across real processes under Wine: a later start
// sees the holder and gets its answer; a holder that was killed leaves no
// lock behind.
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "check.h"
#include "quindra_win/platform/instance.h"

using namespace quindra::platform;
using namespace quindra::win32_check;
using namespace std::chrono_literals;

namespace {

// Runs this program again with `role`; its process handle, and its standard
// output's read end in `out` when asked for.
HANDLE spawn(const char* role, HANDLE* out = nullptr) {
    char self[MAX_PATH];
    GetModuleFileNameA(nullptr, self, MAX_PATH);
    // The quotes keep a program path with spaces together as argv[0], so that the role arrives as
    // argv[1].
    std::string cmd = std::string("\"") + self + "\" " + role;
    STARTUPINFOA si{};
    si.cb = sizeof si;
    HANDLE rd = nullptr, wr = nullptr;
    if (out) {
        // TRUE makes both pipe ends inheritable; the next call takes that back for the read end,
        // so the child gets the write end alone.
        SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
        CreatePipe(&rd, &wr, &sa, 0);
        SetHandleInformation(rd, HANDLE_FLAG_INHERIT, 0);
        // With this flag all three standard handles come from si, so error and input have to be
        // filled in too.
        si.dwFlags = STARTF_USESTDHANDLES;
        si.hStdOutput = wr;
        si.hStdError = GetStdHandle(STD_ERROR_HANDLE);
        si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    }
    PROCESS_INFORMATION pi{};
    if (!CreateProcessA(nullptr, cmd.data(), nullptr, nullptr, out ? TRUE : FALSE, 0, nullptr, nullptr, &si, &pi))
        return nullptr;
    CloseHandle(pi.hThread);
    if (out) {
        // The parent's copy of the write end must go: while it is open, ReadFile would not report
        // the end of the pipe after the child exits, and a loop reading to the end would hang.
        CloseHandle(wr);
        *out = rd;
    }
    return pi.hProcess;
}

// Takes over the handle and closes it, so the caller must not use it again. A process still
// running after `ms` gives 999, which no role returns.
DWORD wait_exit(HANDLE p, DWORD ms = 10000) {
    DWORD code = 999;
    if (WaitForSingleObject(p, ms) == WAIT_OBJECT_0) GetExitCodeProcess(p, &code);
    CloseHandle(p);
    return code;
}

// A holder that says "ready" once it holds the lock, then waits to be killed.
int holder_role() {
    if (claim_instance().state != InstanceClaim::State::Acquired) return 2;
    serve_later_starts([](const std::string&) { return LaterStartAnswer{"answer of the killed holder"}; });
    // Printed only after the lock is claimed and the answering set up, so a parent that has read
    // it can go on.
    std::printf("ready\n");
    std::fflush(stdout);
    // Bounds the life of a holder that nobody kills to a minute.
    Sleep(60000);
    return 0;
}

// A holder that answers "quit" with the pipe held open, then ends 300 ms
// later, as Quindra's quit does.
int quitting_holder_role() {
    if (claim_instance().state != InstanceClaim::State::Acquired) return 2;
    serve_later_starts([](const std::string& request) {
        if (request != "quit") return LaterStartAnswer{"not quit: " + request};
        // The exit runs on a detached thread so that this handler can return its answer first;
        // ending the process here would lose the "ok".
        std::thread([] {
            Sleep(300);
            ExitProcess(0);
        }).detach();
        return LaterStartAnswer{"ok", true};
    });
    std::printf("ready\n");
    std::fflush(stdout);
    Sleep(60000);
    return 0;
}

// Blocks until a whole line has come, gathering it over several reads. If the child ends early,
// the read fails and the partial or empty text makes the caller's check fail.
std::string read_ready(HANDLE out) {
    std::string said;
    char buf[64];
    DWORD n = 0;
    while (said.find('\n') == std::string::npos && ReadFile(out, buf, sizeof buf, &n, nullptr) && n > 0)
        said.append(buf, n);
    return said;
}

// A later start: sees the holder and prints its answer.
int later_role() {
    // The exit codes tell the failures apart: 3 when the lock was free, 4 when the holder gave no
    // answer.
    if (claim_instance().state != InstanceClaim::State::AlreadyRunning) return 3;
    auto answer = ask_running_instance(2000ms);
    if (!answer) return 4;
    std::printf("%s\n", answer->c_str());
    return 0;
}

}  // namespace

// With a role argument the process plays that child and never reaches the tests. The tests run in
// a fixed order, since each relies on who holds the lock after the one before.
int main(int argc, char** argv) {
    setvbuf(stdout, nullptr, _IONBF, 0);
    if (argc > 1 && std::strcmp(argv[1], "holder") == 0) return holder_role();
    if (argc > 1 && std::strcmp(argv[1], "later") == 0) return later_role();
    if (argc > 1 && std::strcmp(argv[1], "quitting") == 0) return quitting_holder_role();

    std::printf("[ RUN  ] a control command finds no instance when none holds the lock\n");
    {
        // Has to come before any holder is spawned or this process claims the lock.
        ControlReply r = control_running_instance("hotkey press", 2000ms);
        CHECK(r.state == ControlReply::State::NotRunning);
    }

    std::printf("[ RUN  ] quit is answered and its end is seen through the held pipe\n");
    {
        HANDLE qout = nullptr;
        HANDLE qh = spawn("quitting", &qout);
        CHECK(qh != nullptr);
        // rfind with position 0 is a "starts with" test, which leaves the line end out of the
        // comparison.
        CHECK(read_ready(qout).rfind("ready", 0) == 0);
        CloseHandle(qout);
        const auto t0 = std::chrono::steady_clock::now();
        ControlReply r = control_running_instance("quit", 2000ms, 5000ms);
        const auto took = std::chrono::steady_clock::now() - t0;
        CHECK(r.state == ControlReply::State::Answered);
        CHECK_EQ(r.line, std::string("ok"));
        CHECK(r.ended);
        // The holder lives 300 ms past its answer, so a call that returned on the answer alone
        // would take far less than 250 ms. The 50 ms between them is slack for coarse timers.
        CHECK(took >= 250ms);
        CHECK_EQ(wait_exit(qh), static_cast<DWORD>(0));
        // The same command now finds nobody, so the lock went with the process.
        CHECK(control_running_instance("quit", 2000ms).state == ControlReply::State::NotRunning);
    }

    std::printf("[ RUN  ] killed holder leaves no lock\n");
    HANDLE out = nullptr;
    HANDLE h = spawn("holder", &out);
    CHECK(h != nullptr);
    // Unbuffered output arrives a character at a time.
    std::string said;
    char buf[64];
    DWORD n = 0;
    while (said.find('\n') == std::string::npos && ReadFile(out, buf, sizeof buf, &n, nullptr) && n > 0)
        said.append(buf, n);
    CHECK(said.rfind("ready", 0) == 0);
    CloseHandle(out);
    TerminateProcess(h, 9);
    // TerminateProcess only starts the ending; without this wait the claim below could still meet
    // the old holder.
    WaitForSingleObject(h, 5000);
    CloseHandle(h);

    std::printf("[ RUN  ] this process takes the lock and answers a later start\n");
    CHECK(claim_instance().state == InstanceClaim::State::Acquired);
    // Counts requests through the reference captured below, so it must outlive the serving: 1
    // after the later start, 2 after the control command.
    int asked = 0;
    serve_later_starts([&asked](const std::string& request) {
        ++asked;
        return LaterStartAnswer{request == "show" ? "Quindra is already running. Hold Right Ctrl to dictate."
                                                  : "got " + request};
    });
    HANDLE later = spawn("later", &out);
    CHECK(later != nullptr);
    std::string got;
    // Reads to the end of the pipe rather than to the first newline, so it returns once the child
    // has closed its output.
    for (;;) {
        n = 0;
        if (!ReadFile(out, buf, sizeof buf, &n, nullptr) || n == 0) break;
        got.append(buf, n);
    }
    CloseHandle(out);
    CHECK_EQ(wait_exit(later), static_cast<DWORD>(0));
    CHECK(got.rfind("Quindra is already running. Hold Right Ctrl to dictate.", 0) == 0);
    CHECK_EQ(asked, 1);

    std::printf("[ RUN  ] a control command gets the holder's answer\n");
    {
        ControlReply r = control_running_instance("hotkey toggle command", 2000ms);
        CHECK(r.state == ControlReply::State::Answered);
        // The request isn't "show", so the handler's other branch echoes it behind "got ".
        CHECK_EQ(r.line, std::string("got hotkey toggle command"));
        CHECK(!r.ended);
        CHECK_EQ(asked, 2);
    }

    std::printf("%s: %d failure(s)\n", g_failures ? "FAILED" : "PASSED", g_failures);
    return g_failures ? 1 : 0;
}
