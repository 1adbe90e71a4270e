// The log redirection on Win32 (a program of its own: the other check
// replaces the log with a recorder). A child copy of this program redirects its
// standard output and error into a file, writes through every route a
// library might take, and ends; the file must hold it all, in order, as
// UTF-8 with "?" for invalid bytes and CR LF line ends.
#include <windows.h>
#include <shellapi.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>

#include "check.h"
#include "quindra_win/utils/log.h"

using namespace quindra::win32_check;
namespace fs = std::filesystem;

namespace {

// Runs this program again with `mode` and the log path; its exit code.
DWORD run_child(const char* mode, const fs::path& log) {
    wchar_t self[MAX_PATH];
    GetModuleFileNameW(nullptr, self, MAX_PATH);
    std::wstring cmd = L"\"" + std::wstring(self) + L"\" " + fs::path(mode).wstring() + L" \"" + log.wstring() + L"\"";
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    if (!CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) return 9999;
    DWORD code = 9998;
    if (WaitForSingleObject(pi.hProcess, 15000) == WAIT_OBJECT_0)
        GetExitCodeProcess(pi.hProcess, &code);
    else
        TerminateProcess(pi.hProcess, code);  // hung: a failure, and nothing left behind
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    return code;
}

}  // namespace

// The child's side: "--log-child" and "--log-crash".
[[noreturn]] void log_child(const std::string& mode, const fs::path& path) {
    std::string error;
    if (!quindra::start_log_redirect(path, &error)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        std::exit(2);
    }
    quindra::log_line("[Start] first line");
    if (mode == "--log-crash") std::abort();
    std::printf("printf line\n");
    std::fprintf(stderr, "stderr line\n");
    std::cerr << "bad \xff byte" << std::endl;
    DWORD written = 0;
    WriteFile(GetStdHandle(STD_ERROR_HANDLE), "native line\n", 12, &written, nullptr);
    quindra::log_line("caf\xc3\xa9 \xe2\x9c\x93 already\r\nCR LF");
    quindra::flush_log_and_exit(0);
}

int main(int argc, char** argv) {
    setvbuf(stdout, nullptr, _IONBF, 0);
    if (argc == 3) {
        // The path as given, beyond the ANSI code page.
        int n = 0;
        wchar_t** wargv = CommandLineToArgvW(GetCommandLineW(), &n);
        log_child(argv[1], fs::path(wargv[2]));
    }
    wchar_t tmp[MAX_PATH];
    GetTempPathW(MAX_PATH, tmp);
    fs::path dir = fs::path(tmp) / L"quindra log \u00e9";
    fs::create_directories(dir);
    fs::path log = dir / "Quindra.log";
    { std::ofstream(log, std::ios::binary) << "an earlier run's text, truncated away\r\n"; }

    CHECK_EQ(run_child("--log-child", log), DWORD(0));
    CHECK_EQ(slurp(log), std::string("[Start] first line\r\nprintf line\r\nstderr line\r\nbad ? byte\r\n"
                                     "native line\r\ncaf\xc3\xa9 \xe2\x9c\x93 already\\r\\nCR LF\r\n"));

    // A crash still leaves what was written before it.
    DWORD crash = run_child("--log-crash", log);
    CHECK(crash != 0 && crash < 9998);
    std::string text = slurp(log);
    CHECK(text.rfind("[Start] first line\r\n", 0) == 0);
    CHECK(text.find("Fatal signal received; the process ends.\r\n") != std::string::npos);

    std::error_code ec;
    fs::remove_all(dir, ec);
    std::printf("%s: %d failure(s)\n", g_failures ? "FAILED" : "PASSED", g_failures);
    return g_failures ? 1 : 0;
}
