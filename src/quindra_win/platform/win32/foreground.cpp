// The application in front: the foreground window's process and its image
// path, with the calls and buffer size the product has always used; which
// keys it edits with (consoles and terminal emulators differ); and whether it
// runs with more rights than we do.
#include "quindra_win/platform/foreground.h"

#include <atomic>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "quindra_win/platform/win32/win32_common.h"

namespace quindra::platform {

namespace {

std::string lower(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

std::string executable_of(HWND window) {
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

std::string class_of(HWND window) {
    wchar_t buf[256];
    int n = window ? GetClassNameW(window, buf, 256) : 0;
    return n > 0 ? lower(win32::narrow(buf, static_cast<size_t>(n))) : std::string();
}

// Consoles and terminals that paste with Ctrl+Shift+V and copy with
// Ctrl+Shift+C, where Ctrl+C interrupts the program and Ctrl+Z reaches it as
// input: the console host (a cmd or PowerShell window: the window's process is
// the shell it runs), Windows Terminal, and the usual emulators. By
// executable and by window class, lower-cased.
const std::set<std::string>& terminal_names() {
    static const std::set<std::string> names = {
        // executables
        "cmd.exe", "powershell.exe", "pwsh.exe", "conhost.exe", "openconsole.exe", "windowsterminal.exe",
        "wt.exe", "alacritty.exe", "wezterm-gui.exe", "wezterm.exe", "conemu.exe", "conemu64.exe",
        "tabby.exe", "hyper.exe", "fluentterminal.app.exe", "wsl.exe", "bash.exe", "ubuntu.exe",
        // window classes
        "consolewindowclass", "cascadia_hosting_window_class", "pseudoconsolewindow", "virtualconsoleclass",
        "org.wezfurlong.wezterm", "alacritty",
    };
    return names;
}

// mintty (Git Bash, Cygwin, MSYS2) pastes with Shift+Insert and copies on
// selection; Ctrl+Shift+C is off by default, so no key copies there.
const std::set<std::string>& insert_terminal_names() {
    static const std::set<std::string> names = {"mintty.exe", "mintty"};
    return names;
}

// The window whose class and process say what it is: the top-level window
// (a terminal's foreground may be a child it hosts).
HWND front_root() {
    HWND w = GetForegroundWindow();
    if (!w) return nullptr;
    HWND root = GetAncestor(w, GA_ROOT);
    return root ? root : w;
}

// The integrity level of a process's token (a SECURITY_MANDATORY_*_RID), or
// nothing when it cannot be read.
std::optional<DWORD> integrity_of(HANDLE process) {
    HANDLE token = nullptr;
    if (!OpenProcessToken(process, TOKEN_QUERY, &token)) return std::nullopt;
    DWORD size = 0;
    GetTokenInformation(token, TokenIntegrityLevel, nullptr, 0, &size);
    std::optional<DWORD> out;
    if (size > 0) {
        std::string buf(size, '\0');
        if (GetTokenInformation(token, TokenIntegrityLevel, buf.data(), size, &size)) {
            const auto* label = reinterpret_cast<const TOKEN_MANDATORY_LABEL*>(buf.data());
            const DWORD count = *GetSidSubAuthorityCount(label->Label.Sid);
            if (count > 0) out = *GetSidSubAuthority(label->Label.Sid, count - 1);
        }
    }
    CloseHandle(token);
    return out;
}

// The desktop shell's own windows, which are never where the user works.
bool is_shell_window(HWND w) {
    static const std::set<std::string> shell = {
        "shell_traywnd",  "shell_secondarytraywnd", "notifyiconoverflowwindow", "progman", "workerw",
        "#32768" /* a menu */, "toplevelwindowforoverflowxamlisland", "windows.ui.core.corewindow",
        "xamlexplorerhostislandwindow", "multitaskingviewframe", "foregroundstaging",
    };
    return shell.count(class_of(w)) > 0;
}

std::atomic<HWND> g_outside{nullptr};

void note_foreground(HWND w) {
    if (!w) return;
    HWND root = GetAncestor(w, GA_ROOT);
    if (root) w = root;
    DWORD pid = 0;
    GetWindowThreadProcessId(w, &pid);
    if (pid == 0 || pid == GetCurrentProcessId() || is_shell_window(w)) return;
    g_outside = w;
}

void CALLBACK on_foreground(HWINEVENTHOOK, DWORD, HWND w, LONG id_object, LONG, DWORD, DWORD) {
    if (id_object == OBJID_WINDOW) note_foreground(w);
}

HWND hwnd_of(WindowMark mark) { return reinterpret_cast<HWND>(static_cast<std::uintptr_t>(mark)); }

}  // namespace

namespace win32 {
void note_window_in_front() { note_foreground(GetForegroundWindow()); }
}  // namespace win32

void track_outside_windows() {
    static std::once_flag once;
    std::call_once(once, [] {
        note_foreground(GetForegroundWindow());
        // Out-of-context events come through this thread's message loop.
        std::thread([] {
            HWINEVENTHOOK hook = SetWinEventHook(EVENT_SYSTEM_FOREGROUND, EVENT_SYSTEM_FOREGROUND, nullptr,
                                                 on_foreground, 0, 0, WINEVENT_OUTOFCONTEXT | WINEVENT_SKIPOWNPROCESS);
            if (!hook) return;
            MSG msg;
            while (GetMessageW(&msg, nullptr, 0, 0) > 0) DispatchMessageW(&msg);
        }).detach();
    });
}

WindowMark last_outside_window() {
    return static_cast<WindowMark>(reinterpret_cast<std::uintptr_t>(g_outside.load()));
}

bool window_exists(WindowMark window) {
    HWND w = hwnd_of(window);
    return w && IsWindow(w) && IsWindowVisible(w);
}

bool activate_window(WindowMark window) {
    HWND w = hwnd_of(window);
    if (!window_exists(window)) return false;
    if (IsIconic(w)) ShowWindow(w, SW_RESTORE);
    // The switch completes on the window's own thread, and a focus change
    // still on its way (the tray's, the menu's) may take the front back: it
    // counts once the window has stayed in front for a moment.
    for (int attempt = 0; attempt < 3; ++attempt) {
        win32::bring_forward(w);
        for (int i = 0; i < 50 && GetForegroundWindow() != w; ++i) Sleep(10);
        Sleep(100);
        if (GetForegroundWindow() == w) return true;
    }
    return false;
}

std::string foreground_executable() { return executable_of(GetForegroundWindow()); }

WindowMark focused_window() {
    return static_cast<WindowMark>(reinterpret_cast<std::uintptr_t>(GetForegroundWindow()));
}


EditKeys foreground_edit_keys() {
    try {
        HWND w = front_root();
        if (!w) return {};
        const std::string cls = class_of(w);
        const std::string exe = executable_of(w);
        for (const std::string& what : {cls, exe}) {
            if (what.empty()) continue;
            if (insert_terminal_names().count(what)) return {EditKeys::Style::PrimaryTerminal, what};
            if (terminal_names().count(what)) return {EditKeys::Style::Terminal, what};
        }
    } catch (...) {
    }
    return {};
}

bool foreground_above_our_rights() {
    return window_above_our_rights(static_cast<WindowMark>(reinterpret_cast<std::uintptr_t>(GetForegroundWindow())));
}

bool window_above_our_rights(WindowMark window) {
    HWND w = reinterpret_cast<HWND>(static_cast<std::uintptr_t>(window));
    if (!w) return false;
    DWORD pid = 0;
    GetWindowThreadProcessId(w, &pid);
    if (pid == 0 || pid == GetCurrentProcessId()) return false;
    const std::optional<DWORD> ours = integrity_of(GetCurrentProcess());
    if (!ours) return false;
    HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
    if (!process) {
        // Refused even the least access: a protected or higher process.
        return *ours < SECURITY_MANDATORY_HIGH_RID && GetLastError() == ERROR_ACCESS_DENIED;
    }
    std::optional<DWORD> theirs = integrity_of(process);
    const DWORD error = theirs ? 0 : GetLastError();
    CloseHandle(process);
    if (theirs) return *theirs > *ours;
    // An elevated process's token is closed to a process of medium level.
    return *ours < SECURITY_MANDATORY_HIGH_RID && error == ERROR_ACCESS_DENIED;
}

}  // namespace quindra::platform
