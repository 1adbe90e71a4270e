// The application in front: the foreground window's process and its image
// path, with the calls and buffer size the product has always used.
#include "quindra_win/platform/foreground.h"

#include "quindra_win/platform/win32/win32_common.h"

namespace quindra::platform {

std::string foreground_executable() {
    HWND window = GetForegroundWindow();
    if (!window) return {};
    DWORD pid = 0;
    GetWindowThreadProcessId(window, &pid);
    if (pid == 0) return {};
    HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
    if (!process) return {};
    wchar_t path[512];
    DWORD size = 512;
    BOOL ok = QueryFullProcessImageNameW(process, 0, path, &size);
    CloseHandle(process);
    if (!ok || size >= 512) return {};
    std::wstring full(path, size);
    size_t slash = full.find_last_of(L"\\/");
    std::wstring name = slash == std::wstring::npos ? full : full.substr(slash + 1);
    if (!name.empty()) CharLowerBuffW(name.data(), static_cast<DWORD>(name.size()));
    return win32::narrow(name);
}

WindowMark focused_window() {
    return static_cast<WindowMark>(reinterpret_cast<std::uintptr_t>(GetForegroundWindow()));
}

// Windows terminals take Ctrl+V and Ctrl+C like every other window.
EditKeys foreground_edit_keys() { return {}; }

}  // namespace quindra::platform
