// The per-user "Run" value: HKCU\Software\Microsoft\Windows\CurrentVersion\Run,
// value "Quindra", the program's own path in double quotes. Task Manager's
// Startup page turns an entry off without removing it, in a value of the same
// name under Explorer\StartupApproved\Run (12 bytes; an odd first byte means
// disabled), and Windows then does not start it: that counts as off.
#include "quindra_win/platform/autostart.h"

#include <stdexcept>
#include <string>
#include <vector>

#include "quindra_win/platform/win32/win32_common.h"

namespace quindra::platform {

namespace {

const wchar_t* const RUN_KEY = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
const wchar_t* const VALUE_NAME = L"Quindra";
const wchar_t* const APPROVED_KEY = L"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\StartupApproved\\Run";

// Whether Task Manager (or the Settings app) has turned the entry off.
bool disabled_in_task_manager() {
    BYTE data[64];
    DWORD size = sizeof data;
    LSTATUS rc = RegGetValueW(HKEY_CURRENT_USER, APPROVED_KEY, VALUE_NAME, RRF_RT_REG_BINARY, nullptr, data, &size);
    return rc == ERROR_SUCCESS && size >= 1 && (data[0] & 1) != 0;
}

std::wstring module_path() {
    std::vector<wchar_t> buf(MAX_PATH);
    for (;;) {
        DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
        if (n == 0) throw std::runtime_error(win32::error_text("Cannot find the running program"));
        if (n < buf.size()) return std::wstring(buf.data(), n);
        buf.resize(buf.size() * 2);
    }
}

}  // namespace

std::string autostart_location() {
    return "HKEY_CURRENT_USER\\Software\\Microsoft\\Windows\\CurrentVersion\\Run\\Quindra";
}

bool autostart_enabled() {
    std::vector<wchar_t> buf(512);
    for (int tries = 0; tries < 4; ++tries) {
        DWORD size = static_cast<DWORD>(buf.size() * sizeof(wchar_t));
        LSTATUS rc = RegGetValueW(HKEY_CURRENT_USER, RUN_KEY, VALUE_NAME,
                                  RRF_RT_REG_SZ | RRF_RT_REG_EXPAND_SZ | RRF_NOEXPAND, nullptr, buf.data(), &size);
        if (rc == ERROR_MORE_DATA) {
            buf.resize(size / sizeof(wchar_t) + 1);
            continue;
        }
        return rc == ERROR_SUCCESS && buf[0] != L'\0' && !disabled_in_task_manager();
    }
    return false;
}

void set_autostart(bool on) {
    // Turned on here, it starts at login whatever Task Manager said before;
    // turned off, no mark of it is left.
    LSTATUS approved = RegDeleteKeyValueW(HKEY_CURRENT_USER, APPROVED_KEY, VALUE_NAME);
    if (on && approved != ERROR_SUCCESS && approved != ERROR_FILE_NOT_FOUND)
        throw std::runtime_error(win32::error_text(
            "Could not clear Task Manager's \"Disabled\" for Quindra (HKEY_CURRENT_USER\\" +
                win32::narrow(std::wstring(APPROVED_KEY)) + ")",
            approved));
    if (!on) {
        LSTATUS rc = RegDeleteKeyValueW(HKEY_CURRENT_USER, RUN_KEY, VALUE_NAME);
        if (rc != ERROR_SUCCESS && rc != ERROR_FILE_NOT_FOUND)
            throw std::runtime_error(win32::error_text("Could not remove " + autostart_location(), rc));
        return;
    }
    std::wstring command = L"\"" + module_path() + L"\"";
    // One registry write replaces the value whole.
    LSTATUS rc = RegSetKeyValueW(HKEY_CURRENT_USER, RUN_KEY, VALUE_NAME, REG_SZ, command.c_str(),
                                 static_cast<DWORD>((command.size() + 1) * sizeof(wchar_t)));
    if (rc != ERROR_SUCCESS) throw std::runtime_error(win32::error_text("Could not write " + autostart_location(), rc));
}

}  // namespace quindra::platform
