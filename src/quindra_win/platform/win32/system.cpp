// Process-wide facilities on Windows.
#include "quindra_win/platform/system.h"
#include <cstdlib>

#include "quindra_win/platform/win32/win32_common.h"

#include <shobjidl.h>

#include <malloc.h>

#include <cstdio>

namespace quindra::platform {

// The desktop is always there for a program started in a user's session.
std::optional<std::string> desktop_unreachable() { return std::nullopt; }
void choose_toolkit_platform() {}

// PortAudio's Windows host APIs (MME, WASAPI, WDM-KS) print nothing.
void quiet_audio_libraries() {}

// The C runtime's heap hands its free blocks back.
void release_free_memory() { _heapmin(); }

// The Windows heap (the low-fragmentation heap) gives large blocks back
// by itself.
void keep_heap_small() {}

// curl's Schannel reads a bundle into a store of its own for each handle
// (a handful of certificates here) and uses the system's store otherwise.
bool use_shared_ca_store(void*, const std::string&, const std::string&) { return false; }

void set_application_id(const std::string& id) {
    SetCurrentProcessExplicitAppUserModelID(win32::widen(id).c_str());
}

namespace {

bool running_under_wine() {
    static const bool yes = [] {
        HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
        return ntdll && GetProcAddress(ntdll, "wine_get_version") != nullptr;
    }();
    return yes;
}

}  // namespace

// What Qt's Windows platform plugin reports about calls that Wine does not
// implement. On Windows itself these would be worth reading, so they are
// kept there.
bool is_system_noise(const std::string& message) {
    if (!running_under_wine()) return false;
    static const char* const wine_only[] = {
        "SetProcessDpiAwarenessContext(",
        "EnableNonClientDpiScaling() failed",
        "QPixmap::fromWinHICON(), failed to GetIconInfo()",
    };
    for (const char* prefix : wine_only)
        if (message.rfind(prefix, 0) == 0) return true;
    return false;
}

namespace {

LONG WINAPI on_unhandled_fault(EXCEPTION_POINTERS* info) {
    // Nothing here may allocate or take a lock the faulting thread may hold.
    char line[96];
    const unsigned long code = info && info->ExceptionRecord ? info->ExceptionRecord->ExceptionCode : 0;
    const int n = std::snprintf(line, sizeof line, "ERROR: Quindra crashed (exception 0x%08lX)\r\n", code);
    DWORD written = 0;
    HANDLE err = GetStdHandle(STD_ERROR_HANDLE);
    if (err && err != INVALID_HANDLE_VALUE && n > 0) WriteFile(err, line, static_cast<DWORD>(n), &written, nullptr);
    Sleep(300);  // the log's reader thread writes the line to the file
    TerminateProcess(GetCurrentProcess(), 3);
    return EXCEPTION_EXECUTE_HANDLER;
}

}  // namespace

void end_process_on_crash() {
    // No "stopped working" dialog that keeps the process suspended.
    SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX);
    SetUnhandledExceptionFilter(&on_unhandled_fault);
}

// Every Windows desktop offers what Quindra needs: nothing to report.
SessionReport desktop_session_report() { return {}; }

namespace {
std::function<void(const char*)>* g_termination_handler = nullptr;

BOOL WINAPI on_console_event(DWORD event) {
    const char* name = event == CTRL_C_EVENT       ? "Ctrl+C"
                       : event == CTRL_BREAK_EVENT ? "Ctrl+Break"
                       : event == CTRL_CLOSE_EVENT ? "console close"
                       : event == CTRL_LOGOFF_EVENT ? "logoff"
                                                    : "shutdown";
    if (!g_termination_handler) return FALSE;
    (*g_termination_handler)(name);
    // The system ends the process when this returns from a close, logoff or
    // shutdown event: give the quit its time (it ends the process itself).
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) Sleep(5000);
    return TRUE;
}
}  // namespace

void on_termination_request(std::function<void(const char*)> handler) {
    if (g_termination_handler) return;
    g_termination_handler = new std::function<void(const char*)>(std::move(handler));
    SetConsoleCtrlHandler(&on_console_event, TRUE);
}

void keep_memory_private() {}

bool make_folder_private(const std::filesystem::path&, std::string*) { return true; }

}  // namespace quindra::platform
