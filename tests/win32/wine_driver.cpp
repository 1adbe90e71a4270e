// Drives the real quindra.exe from inside Wine, as a user at a Win32
// desktop would: a text field of its own to dictate into, the hotkey pressed
// through SendInput (which Wine's low-level hook sees; keys typed into X
// windows it does not), the clipboard, and Credential Manager.
//
//   wine_driver read-key               prints the stored Groq key, or "none"
//   wine_driver set-key KEY            stores one as the program does
//   wine_driver clear-key              removes it
//   wine_driver dictate N HOLD_MS      N dictations into the field, one line each
//   wine_driver command TEXT HOLD_MS   a voice command over TEXT selected in the field
//   wine_driver notepad HOLD_MS        one dictation held on right Alt into Wine's Notepad:
//                                      "notepad: text=<text> menu=<0|1>" (1: its menu bar had
//                                      taken the keyboard, as a lone Alt press does)
//   wine_driver retry HOLD_MS          one dictation into the field that the service refuses;
//                                      prints "ready", then waits for the text that Retry
//                                      from the tray menu's Recent brings (the test chooses it):
//                                      "retry: field=<text> clipboard=<text>"
//   wine_driver retry HOLD_MS gone     the same, but the field's window is closed before
//                                      "ready"; waits for the text on the clipboard instead:
//                                      "retry: gone clipboard=<text>"
//   wine_driver window TITLE           "appwindow=<0|1> front=<0|1>" of the top-level window
//                                      TITLE: its own taskbar button, and whether it is in front
//   wine_driver extra-icon             "extra-icon=<0|1>": whether quindra.exe has a tray icon
//                                      besides its own (one of its notification window's)
//   wine_driver link-appid LNK         prints the shortcut's System.AppUserModel.ID, "none", or
//                                      "not readable here" where the shell keeps no link properties
//
// Each dictation: the field is emptied and focused, the clipboard holds
// "earlier text <i>", right Ctrl is held HOLD_MS (speech is fed to the
// microphone by the test meanwhile), and the field's text is awaited. The
// line printed is   dictation <i>: field=<text> clipboard=<text>
// (the clipboard read after the paste's restore), or "... TIMEOUT".
#include <windows.h>
#include <objbase.h>
#include <propkey.h>
#include <propvarutil.h>
#include <shellapi.h>
#include <shobjidl.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "quindra_win/platform/clipboard.h"
#include "quindra_win/platform/vault.h"
#include "quindra_win/platform/win32/win32_common.h"

using namespace std::chrono_literals;
using namespace quindra::platform;

namespace {

HWND g_edit = nullptr;

LRESULT CALLBACK proc(HWND h, UINT m, WPARAM w, LPARAM l) {
    if (m == WM_SIZE && g_edit) MoveWindow(g_edit, 0, 0, LOWORD(l), HIWORD(l), TRUE);
    // As an editor does: activated again, the keyboard goes back to its field.
    if (m == WM_SETFOCUS && g_edit) {
        SetFocus(g_edit);
        return 0;
    }
    return DefWindowProcW(h, m, w, l);
}

// Handles this thread's messages for `d` (the field must answer WM_PASTE,
// WM_COPY and key input while we wait).
void pump(std::chrono::milliseconds d) {
    const auto end = std::chrono::steady_clock::now() + d;
    do {
        MSG msg;
        while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
            TranslateMessage(&msg);
            DispatchMessageW(&msg);
        }
        MsgWaitForMultipleObjects(0, nullptr, FALSE, 10, QS_ALLINPUT);
    } while (std::chrono::steady_clock::now() < end);
}

HWND make_window() {
    WNDCLASSW wc{};
    wc.lpfnWndProc = proc;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = L"QuindraWineDriver";
    RegisterClassW(&wc);
    HWND top = CreateWindowExW(0, wc.lpszClassName, L"Quindra test field", WS_OVERLAPPEDWINDOW | WS_VISIBLE,
                               100, 100, 600, 200, nullptr, nullptr, wc.hInstance, nullptr);
    g_edit = CreateWindowExW(0, L"EDIT", L"", WS_CHILD | WS_VISIBLE | ES_MULTILINE | ES_AUTOVSCROLL, 0, 0,
                             600, 200, top, nullptr, wc.hInstance, nullptr);
    ShowWindow(top, SW_SHOW);
    pump(300ms);
    return top;
}

// Brings the field to the front with the keyboard focus, and waits until
// it has them: a window of the test before (Notepad ending) may still hold
// the foreground for a while.
void focus(HWND top) {
    const auto end = std::chrono::steady_clock::now() + 5s;
    do {
        SetForegroundWindow(top);
        SetActiveWindow(top);
        SetFocus(g_edit);
        pump(100ms);
    } while ((GetForegroundWindow() != top || GetFocus() != g_edit) && std::chrono::steady_clock::now() < end);
    if (GetForegroundWindow() != top) std::printf("focus: the field is not in front\n");
}

std::string field_text() {
    int n = GetWindowTextLengthW(g_edit);
    std::wstring w(static_cast<size_t>(n) + 1, L'\0');
    n = GetWindowTextW(g_edit, w.data(), n + 1);
    return win32::narrow(w.data(), static_cast<size_t>(n));
}

void set_field(const std::string& text) { SetWindowTextW(g_edit, win32::widen(text).c_str()); }

void key(WORD vk, WORD scan, bool extended, bool up) {
    INPUT in{};
    in.type = INPUT_KEYBOARD;
    in.ki.wVk = vk;
    in.ki.wScan = scan;
    in.ki.dwFlags = (extended ? KEYEVENTF_EXTENDEDKEY : 0) | (up ? KEYEVENTF_KEYUP : 0);
    SendInput(1, &in, sizeof in);
}

// Right Ctrl held for `hold`, with Shift around it for a voice command.
void hold_hotkey(std::chrono::milliseconds hold, bool shift) {
    if (shift) key(VK_LSHIFT, 0x2A, false, false);
    pump(30ms);
    key(VK_RCONTROL, 0x1D, true, false);
    pump(hold);
    key(VK_RCONTROL, 0x1D, true, true);
    pump(30ms);
    if (shift) key(VK_LSHIFT, 0x2A, false, true);
}

std::string clip() { return clipboard_get_text(); }

// Waits for the field to differ from `before`, then for the paste to finish
// (the program puts the earlier clipboard back 0.3 s after its Ctrl+V).
bool wait_field_change(const std::string& before, std::chrono::milliseconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
        pump(20ms);
        if (field_text() != before) {
            pump(700ms);
            return true;
        }
    }
    return false;
}

int dictate(int count, int hold_ms) {
    HWND top = make_window();
    int failures = 0;
    for (int i = 1; i <= count; ++i) {
        set_field("");
        focus(top);
        const std::string earlier = "earlier text " + std::to_string(i);
        clipboard_set_text(earlier);
        hold_hotkey(std::chrono::milliseconds(hold_ms), false);
        if (wait_field_change("", 20s)) {
            std::printf("dictation %d: field=%s clipboard=%s\n", i, field_text().c_str(), clip().c_str());
        } else {
            std::printf("dictation %d: TIMEOUT clipboard=%s\n", i, clip().c_str());
            ++failures;
        }
        std::fflush(stdout);
    }
    return failures == 0 ? 0 : 1;
}

int command(const std::string& text, int hold_ms) {
    HWND top = make_window();
    set_field(text);
    focus(top);
    SendMessageW(g_edit, EM_SETSEL, 0, -1);
    clipboard_set_text("earlier text");
    hold_hotkey(std::chrono::milliseconds(hold_ms), true);
    const bool changed = wait_field_change(text, 20s);
    std::printf("command: %sfield=%s clipboard=%s\n", changed ? "" : "TIMEOUT ", field_text().c_str(),
                clip().c_str());
    std::fflush(stdout);
    return changed ? 0 : 1;
}

// Right Alt held for `hold` into Notepad, as a user on a US layout holds it.
int notepad(int hold_ms) {
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    wchar_t cmd[] = L"notepad.exe";
    if (!CreateProcessW(nullptr, cmd, nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) {
        std::printf("notepad: cannot start it\n");
        return 1;
    }
    WaitForInputIdle(pi.hProcess, 10000);
    HWND np = nullptr;
    for (int i = 0; i < 200 && !np; ++i) {
        np = FindWindowW(L"Notepad", nullptr);
        if (!np) pump(50ms);
    }
    HWND edit = np ? FindWindowExW(np, nullptr, L"Edit", nullptr) : nullptr;
    if (!edit) {
        std::printf("notepad: no window\n");
        TerminateProcess(pi.hProcess, 0);
        return 1;
    }
    SetForegroundWindow(np);
    pump(500ms);
    auto text = [&] {
        wchar_t buf[512];
        LRESULT n = SendMessageW(edit, WM_GETTEXT, 512, reinterpret_cast<LPARAM>(buf));
        return win32::narrow(buf, static_cast<size_t>(n));
    };
    key(VK_RMENU, 0x38, true, false);
    pump(std::chrono::milliseconds(hold_ms));
    key(VK_RMENU, 0x38, true, true);
    pump(200ms);
    GUITHREADINFO gui{};
    gui.cbSize = sizeof gui;
    const bool menu = GetGUIThreadInfo(pi.dwThreadId, &gui) && (gui.flags & GUI_INMENUMODE);
    const auto end = std::chrono::steady_clock::now() + 20s;
    std::string got;
    while (std::chrono::steady_clock::now() < end && (got = text()).empty()) pump(50ms);
    pump(700ms);
    std::printf("notepad: text=%s menu=%d\n", text().c_str(), int(menu));
    std::fflush(stdout);
    TerminateProcess(pi.hProcess, 0);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    return got.empty() ? 1 : 0;
}

int retry(int hold_ms, bool gone) {
    HWND top = make_window();
    set_field("");
    focus(top);
    clipboard_set_text("earlier text");
    hold_hotkey(std::chrono::milliseconds(hold_ms), false);
    pump(6s);  // the request fails; the recording is kept in Recent
    if (!field_text().empty()) {
        std::printf("retry: the failed dictation pasted '%s'\n", field_text().c_str());
        return 1;
    }
    if (gone) {
        DestroyWindow(top);
        g_edit = nullptr;
        pump(300ms);
        std::printf("ready\n");
        std::fflush(stdout);
        const auto end = std::chrono::steady_clock::now() + 40s;
        std::string now;
        while (std::chrono::steady_clock::now() < end && ((now = clip()) == "earlier text" || now.empty())) pump(100ms);
        std::printf("retry: %sgone clipboard=%s\n", now == "earlier text" ? "TIMEOUT " : "", now.c_str());
        std::fflush(stdout);
        return now == "earlier text" ? 1 : 0;
    }
    // The user now opens the tray menu and chooses Retry (the test does it
    // with the mouse and keys, as a user would).
    std::printf("ready\n");
    std::fflush(stdout);
    const bool changed = wait_field_change("", 40s);
    std::printf("retry: %sfield=%s clipboard=%s\n", changed ? "" : "TIMEOUT ", field_text().c_str(), clip().c_str());
    std::fflush(stdout);
    return changed ? 0 : 1;
}

// A notification-area icon exists when the shell takes a change of it.
int extra_icon() {
    HWND w = FindWindowW(L"QuindraToastWindow", nullptr);
    NOTIFYICONDATAW nid{};
    nid.cbSize = sizeof nid;
    nid.hWnd = w;
    nid.uID = 1;
    nid.uFlags = NIF_TIP;
    wcscpy(nid.szTip, L"Quindra");
    std::printf("extra-icon=%d\n", w && Shell_NotifyIconW(NIM_MODIFY, &nid) ? 1 : 0);
    return 0;
}

int window_state(const std::string& title) {
    HWND w = FindWindowW(nullptr, win32::widen(title).c_str());
    if (!w) {
        std::printf("no window\n");
        return 1;
    }
    const LONG ex = GetWindowLongW(w, GWL_EXSTYLE);
    std::printf("appwindow=%d front=%d\n", int((ex & WS_EX_APPWINDOW) != 0), int(GetForegroundWindow() == w));
    return 0;
}

// The application id stored in a shortcut, as the shell reads it.
int link_appid(const std::string& path) {
    CoInitialize(nullptr);
    std::string out = "none";
    IShellLinkW* link = nullptr;
    if (SUCCEEDED(CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW,
                                   reinterpret_cast<void**>(&link)))) {
        IPersistFile* file = nullptr;
        if (SUCCEEDED(link->QueryInterface(IID_IPersistFile, reinterpret_cast<void**>(&file)))) {
            if (SUCCEEDED(file->Load(win32::widen(path).c_str(), STGM_READ))) {
                IPropertyStore* store = nullptr;
                if (SUCCEEDED(link->QueryInterface(IID_IPropertyStore, reinterpret_cast<void**>(&store)))) {
                    PROPVARIANT v;
                    PropVariantInit(&v);
                    HRESULT hr = store->GetValue(PKEY_AppUserModel_ID, &v);
                    if (hr == E_NOTIMPL)
                        out = "not readable here";  // Wine's shell links keep no properties
                    else if (SUCCEEDED(hr) && v.vt == VT_LPWSTR && v.pwszVal)
                        out = win32::narrow(std::wstring(v.pwszVal));
                    PropVariantClear(&v);
                    store->Release();
                } else {
                    out = "no property store";
                }
            }
            file->Release();
        }
        link->Release();
    }
    std::printf("%s\n", out.c_str());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string what = argc > 1 ? argv[1] : "";
    if (what == "read-key") {
        VaultReply r = vault_get("Quindra", "groq_key", 5000ms);
        std::printf("%s\n", r.status == VaultStatus::ok ? r.value.c_str() : "none");
        return 0;
    }
    if (what == "set-key" && argc == 3) {
        return vault_set("Quindra", "groq_key", argv[2], 5000ms) == VaultStatus::ok ? 0 : 1;
    }
    if (what == "clear-key") {
        vault_delete("Quindra", "groq_key", 5000ms);
        return 0;
    }
    if (what == "dictate" && argc == 4) return dictate(std::atoi(argv[2]), std::atoi(argv[3]));
    if (what == "command" && argc == 4) return command(argv[2], std::atoi(argv[3]));
    if (what == "link-appid" && argc == 3) return link_appid(argv[2]);
    if (what == "retry" && argc == 3) return retry(std::atoi(argv[2]), false);
    if (what == "retry" && argc == 4 && std::string(argv[3]) == "gone") return retry(std::atoi(argv[2]), true);
    if (what == "extra-icon") return extra_icon();
    if (what == "window" && argc == 3) return window_state(argv[2]);
    if (what == "notepad" && argc == 3) return notepad(std::atoi(argv[2]));
    std::fprintf(stderr, "usage: wine_driver read-key | clear-key | dictate N HOLD_MS | command TEXT HOLD_MS\n");
    return 2;
}
