/*
 * Converts text between UTF-8 and UTF-16, turns Windows error codes into readable messages and
 * brings a window to the front. Both conversions call the system twice, first to measure and then
 * to fill a string of exactly that size. The error text passes through narrow, so messages come
 * out as UTF-8 too.
 */
#include "quindra_win/platform/win32/win32_common.h"

namespace quindra::platform::win32 {

std::wstring widen(const std::string& utf8) {
    // The API rejects a length of zero, so empty input returns early.
    if (utf8.empty()) return {};
    int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    std::wstring out(static_cast<size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
    return out;
}

std::string narrow(const wchar_t* text, size_t length) {
    if (length == 0) return {};
    int n = WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(length), nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(length), out.data(), n, nullptr, nullptr);
    return out;
}

bool bring_forward(HWND hwnd) {
    if (GetForegroundWindow() == hwnd) return true;
    if (SetForegroundWindow(hwnd) && GetForegroundWindow() == hwnd) return true;
    HWND front = GetForegroundWindow();
    const DWORD front_thread = front ? GetWindowThreadProcessId(front, nullptr) : 0;
    const DWORD ours = GetCurrentThreadId();
    // Detached below only if this attach succeeded, so the two threads do not stay joined.
    const bool attached = front_thread && front_thread != ours && AttachThreadInput(ours, front_thread, TRUE);
    BringWindowToTop(hwnd);
    SetForegroundWindow(hwnd);
    if (attached) AttachThreadInput(ours, front_thread, FALSE);
    return GetForegroundWindow() == hwnd;
}

std::string error_text(const std::string& what, DWORD code) {
    wchar_t* buf = nullptr;
    DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                             nullptr, code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
    std::string sys;
    if (n && buf) {
        sys = narrow(buf, n);
        // System messages end in a full stop and line break: code 5 gives "what (error 5: Access
        // is denied)".
        while (!sys.empty() && (sys.back() == '\n' || sys.back() == '\r' || sys.back() == ' ' || sys.back() == '.'))
            sys.pop_back();
    }
    if (buf) LocalFree(buf);
    std::string out = what + " (error " + std::to_string(code);
    if (!sys.empty()) out += ": " + sys;
    return out + ")";
}

}  // namespace quindra::platform::win32
