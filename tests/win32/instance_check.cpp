// The Win32 instance lock across real processes under Wine: a later start
// sees the holder and gets its answer; a holder that was killed leaves no
// lock behind.
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <string>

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
    std::string cmd = std::string("\"") + self + "\" " + role;
    STARTUPINFOA si{};
    si.cb = sizeof si;
    HANDLE rd = nullptr, wr = nullptr;
    if (out) {
        SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
        CreatePipe(&rd, &wr, &sa, 0);
        SetHandleInformation(rd, HANDLE_FLAG_INHERIT, 0);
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
        CloseHandle(wr);
        *out = rd;
    }
    return pi.hProcess;
}

DWORD wait_exit(HANDLE p, DWORD ms = 10000) {
    DWORD code = 999;
    if (WaitForSingleObject(p, ms) == WAIT_OBJECT_0) GetExitCodeProcess(p, &code);
    CloseHandle(p);
    return code;
}

// A holder that says "ready" once it holds the lock, then waits to be killed.
int holder_role() {
    if (claim_instance().state != InstanceClaim::State::Acquired) return 2;
    serve_later_starts([] { return std::string("answer of the killed holder"); });
    std::printf("ready\n");
    std::fflush(stdout);
    Sleep(60000);
    return 0;
}

// A later start: sees the holder and prints its answer.
int later_role() {
    if (claim_instance().state != InstanceClaim::State::AlreadyRunning) return 3;
    auto answer = ask_running_instance(2000ms);
    if (!answer) return 4;
    std::printf("%s\n", answer->c_str());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    setvbuf(stdout, nullptr, _IONBF, 0);
    if (argc > 1 && std::strcmp(argv[1], "holder") == 0) return holder_role();
    if (argc > 1 && std::strcmp(argv[1], "later") == 0) return later_role();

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
    WaitForSingleObject(h, 5000);
    CloseHandle(h);

    std::printf("[ RUN  ] this process takes the lock and answers a later start\n");
    CHECK(claim_instance().state == InstanceClaim::State::Acquired);
    int asked = 0;
    serve_later_starts([&asked] {
        ++asked;
        return std::string("Quindra is already running. Hold Right Ctrl to dictate.");
    });
    HANDLE later = spawn("later", &out);
    CHECK(later != nullptr);
    std::string got;
    for (;;) {
        n = 0;
        if (!ReadFile(out, buf, sizeof buf, &n, nullptr) || n == 0) break;
        got.append(buf, n);
    }
    CloseHandle(out);
    CHECK_EQ(wait_exit(later), static_cast<DWORD>(0));
    CHECK(got.rfind("Quindra is already running. Hold Right Ctrl to dictate.", 0) == 0);
    CHECK_EQ(asked, 1);

    std::printf("%s: %d failure(s)\n", g_failures ? "FAILED" : "PASSED", g_failures);
    return g_failures ? 1 : 0;
}
