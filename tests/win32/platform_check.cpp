// The Win32 desktop backend on a real Win32 API (Wine under the headless X
// server in CI): clipboard, keyboard hook and synthesis, the foreground
// application, Credential Manager, click-through windows, toasts and the
// beep; and the storage folder's file writes. A small self-contained runner.
#include <windows.h>
#include <io.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "quindra_win/platform/autostart.h"
#include "quindra_win/platform/beep.h"
#include "quindra_win/platform/clipboard.h"
#include "quindra_win/platform/foreground.h"
#include "quindra_win/platform/keyboard.h"
#include "quindra_win/platform/toast.h"
#include "quindra_win/platform/vault.h"
#include "quindra_win/platform/window.h"
#include "quindra_win/platform/win32/keyboard_win32.h"
#include "check.h"

using namespace quindra::platform;
using namespace quindra::win32_check;
using namespace std::chrono_literals;

namespace {

template <typename P>
bool wait_until(P pred, std::chrono::milliseconds timeout) {
    auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
        if (pred()) return true;
        std::this_thread::sleep_for(10ms);
    }
    return pred();
}

struct Recorded {
    std::mutex m;
    std::vector<KeyEvent> events;
    std::vector<KeyEvent> take() {
        std::lock_guard lock(m);
        return events;
    }
    void clear() {
        std::lock_guard lock(m);
        events.clear();
    }
    size_t size() {
        std::lock_guard lock(m);
        return events.size();
    }
};

// A visible top-level window of this process, brought to the front.
HWND front_window() {
    WNDCLASSW wc{};
    wc.lpfnWndProc = DefWindowProcW;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = L"QuindraCheckWindow";
    RegisterClassW(&wc);
    HWND hwnd = CreateWindowExW(0, wc.lpszClassName, L"check", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 10, 10, 200, 100,
                                nullptr, nullptr, wc.hInstance, nullptr);
    SetForegroundWindow(hwnd);
    MSG msg;
    for (int i = 0; i < 20; ++i) {
        while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
        if (GetForegroundWindow() == hwnd) break;
        Sleep(20);
    }
    return hwnd;
}

bool under_wine() {
    HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    return ntdll && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

// What a check cannot see here is said in its output, never passed over.
void not_checked_here(const char* what) {
    if (under_wine()) std::printf("  not checked under Wine: %s\n", what);
}

void clipboard_cases() {
    // Round trips, with text beyond the BMP and line ends kept as given.
    for (std::string text : {"plain", "caf\xc3\xa9 \xe2\x9c\x93 \xf0\x9d\x84\x9e", "two\r\nlines\n", "x"}) {
        clipboard_set_text(text);
        CHECK_EQ(clipboard_get_text(), text);
    }
    CHECK(clipboard_handoff());

    // Our writes (a dictation, a restore) are marked for clipboard history,
    // the cloud clipboard and monitors to leave out; a restore puts back
    // what was saved only while nobody else has written since.
    auto private_marks = [] {
        HWND reader = CreateWindowExW(0, L"STATIC", L"reader", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                      GetModuleHandleW(nullptr), nullptr);
        std::string marks;
        if (OpenClipboard(reader)) {
            for (const wchar_t* name : {L"CanIncludeInClipboardHistory", L"CanUploadToCloudClipboard"}) {
                UINT f = RegisterClipboardFormatW(name);
                HANDLE h = IsClipboardFormatAvailable(f) ? GetClipboardData(f) : nullptr;
                if (h && GlobalSize(h) >= sizeof(DWORD)) {
                    marks += *static_cast<DWORD*>(GlobalLock(h)) == 0 ? "0" : "1";
                    GlobalUnlock(h);
                } else {
                    marks += "-";
                }
            }
            marks += IsClipboardFormatAvailable(RegisterClipboardFormatW(L"ExcludeClipboardContentFromMonitorProcessing"))
                         ? "x"
                         : "-";
            CloseClipboard();
        }
        DestroyWindow(reader);
        return marks;
    };
    auto other_program_writes = [](const wchar_t* text) {
        HWND other = CreateWindowExW(0, L"STATIC", L"other owner", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                     GetModuleHandleW(nullptr), nullptr);
        if (OpenClipboard(other)) {
            EmptyClipboard();
            const size_t bytes = (wcslen(text) + 1) * sizeof(wchar_t);
            HGLOBAL block = GlobalAlloc(GMEM_MOVEABLE, bytes);
            std::memcpy(GlobalLock(block), text, bytes);
            GlobalUnlock(block);
            SetClipboardData(CF_UNICODETEXT, block);
            CloseClipboard();
        }
        DestroyWindow(other);
    };
    other_program_writes(L"the user's text");
    CHECK_EQ(private_marks(), std::string("---"));
    ClipboardContent saved = clipboard_save();
    clipboard_set_text("dictated");
    CHECK_EQ(private_marks(), std::string("00x"));
    CHECK(clipboard_restore(saved));
    CHECK_EQ(clipboard_get_text(), std::string("the user's text"));
    CHECK_EQ(private_marks(), std::string("00x"));
    clipboard_set_text("dictated again");
    other_program_writes(L"copied meanwhile");
    CHECK(!clipboard_restore(saved));
    CHECK_EQ(clipboard_get_text(), std::string("copied meanwhile"));
    not_checked_here("that Win+V history and the cloud clipboard honour the marks");

    // The empty text leaves the clipboard without text.
    clipboard_set_text("");
    CHECK_EQ(clipboard_get_text(), std::string());

    // Another holder for a moment: the open is retried and succeeds.
    std::atomic<bool> held{false};
    std::thread holder([&] {
        OpenClipboard(nullptr);
        held = true;
        Sleep(60);
        CloseClipboard();
    });
    while (!held) Sleep(1);
    clipboard_set_text("after a wait");
    holder.join();
    CHECK_EQ(clipboard_get_text(), std::string("after a wait"));

    // A holder that never lets go: a clear failure, not a hang.
    held = false;
    std::atomic<bool> release{false};
    std::thread hog([&] {
        OpenClipboard(nullptr);
        held = true;
        while (!release) Sleep(5);
        CloseClipboard();
    });
    while (!held) Sleep(1);
    bool failed = false;
    try {
        clipboard_set_text("blocked");
    } catch (const ClipboardError& e) {
        failed = std::string(e.what()).find("held by another program") != std::string::npos;
    }
    CHECK(failed);
    release = true;
    hog.join();
    CHECK_EQ(clipboard_get_text(), std::string("after a wait"));
}

// A key as another program sends it: SendInput with no mark of ours.
void inject(WORD vk, WORD scan, bool extended, bool up) {
    INPUT in{};
    in.type = INPUT_KEYBOARD;
    in.ki.wVk = vk;
    in.ki.wScan = scan;
    in.ki.dwFlags = (extended ? KEYEVENTF_EXTENDEDKEY : 0) | (up ? KEYEVENTF_KEYUP : 0);
    SendInput(1, &in, sizeof in);
}

// A plain low-level hook of the check's own, beside ours: it sees every key
// event as Windows delivers it, our own included.
struct RawKey {
    DWORD vk;
    bool down;
    ULONG_PTR extra;
    bool injected;
};
struct RawHook {
    std::mutex m;
    std::vector<RawKey> keys;
    std::thread thread;
    DWORD thread_id = 0;
    std::atomic<bool> ready{false};
    static RawHook* self;
    static LRESULT CALLBACK proc(int code, WPARAM w, LPARAM l) {
        if (code == HC_ACTION && self) {
            const auto* k = reinterpret_cast<const KBDLLHOOKSTRUCT*>(l);
            std::lock_guard lock(self->m);
            self->keys.push_back({k->vkCode, w == WM_KEYDOWN || w == WM_SYSKEYDOWN, k->dwExtraInfo,
                                  (k->flags & LLKHF_INJECTED) != 0});
        }
        return CallNextHookEx(nullptr, code, w, l);
    }
    RawHook() {
        self = this;
        thread = std::thread([this] {
            MSG msg;
            PeekMessageW(&msg, nullptr, WM_USER, WM_USER, PM_NOREMOVE);
            thread_id = GetCurrentThreadId();
            HHOOK h = SetWindowsHookExW(WH_KEYBOARD_LL, proc, GetModuleHandleW(nullptr), 0);
            ready = true;
            while (GetMessageW(&msg, nullptr, 0, 0) > 0) DispatchMessageW(&msg);
            UnhookWindowsHookEx(h);
        });
        while (!ready) Sleep(1);
    }
    ~RawHook() {
        PostThreadMessageW(thread_id, WM_QUIT, 0, 0);
        thread.join();
        self = nullptr;
    }
    std::vector<RawKey> take() {
        std::lock_guard lock(m);
        return keys;
    }
    void clear() {
        std::lock_guard lock(m);
        keys.clear();
    }
    size_t size() {
        std::lock_guard lock(m);
        return keys.size();
    }
};
RawHook* RawHook::self = nullptr;

void keyboard_cases(HWND front) {
    Recorded rec;
    HookHandle h = install_keyboard_hook([&](const KeyEvent& e) {
        std::lock_guard lock(rec.m);
        rec.events.push_back(e);
    });
    RawHook raw;
    // Windows delivers low-level hook events for the foreground desktop.
    SetForegroundWindow(front);

    // Keys another program injects are reported, with name and scan code.
    inject(VK_RCONTROL, 0x1D, true, true);
    CHECK(wait_until([&] { return rec.size() >= 1; }, 2s));
    auto ev = rec.take();
    CHECK(!ev.empty() && ev[0].name == std::optional<std::string>("right ctrl"));
    CHECK(!ev.empty() && ev[0].scan_code == 0x11D);
    CHECK(!ev.empty() && !ev[0].down);

    // Our own keys go out marked, and our hook does not report them.
    CHECK(!own_keys_reported());
    struct Sent {
        const char* what;
        std::function<void()> send;
        std::vector<std::pair<DWORD, bool>> keys;  // as the raw hook sees them
    } sent[] = {
        {"key-up", [] { send_key_up("right ctrl"); }, {{VK_RCONTROL, false}}},
        {"ctrl+v", [] { send_chord("ctrl+v"); }, {{VK_LCONTROL, true}, {'V', true}, {'V', false}, {VK_LCONTROL, false}}},
        {"ctrl+shift+v", [] { send_chord("ctrl+shift+v"); },
         {{VK_LCONTROL, true}, {VK_LSHIFT, true}, {'V', true}, {'V', false}, {VK_LSHIFT, false}, {VK_LCONTROL, false}}},
        {"ctrl+shift+c", [] { send_chord("ctrl+shift+c"); },
         {{VK_LCONTROL, true}, {VK_LSHIFT, true}, {'C', true}, {'C', false}, {VK_LSHIFT, false}, {VK_LCONTROL, false}}},
        {"shift+insert", [] { send_chord("shift+insert"); },
         {{VK_LSHIFT, true}, {VK_INSERT, true}, {VK_INSERT, false}, {VK_LSHIFT, false}}},
        {"alt mask", [] { mask_alt_release(); }, {{0xE8, true}, {0xE8, false}}},
    };
    for (const Sent& c : sent) {
        rec.clear();
        raw.clear();
        c.send();
        const bool all = wait_until([&] { return raw.size() >= c.keys.size(); }, 2s);
        if (!all) std::printf("  FAILED: %s: the raw hook saw %zu keys\n", c.what, raw.size());
        CHECK(all);
        auto keys = raw.take();
        CHECK_EQ(keys.size(), c.keys.size());
        for (size_t i = 0; i < keys.size() && i < c.keys.size(); ++i) {
            // Wine may report a sided modifier as the generic one.
            DWORD vk = keys[i].vk;
            if (vk == VK_CONTROL) vk = c.keys[i].first == VK_RCONTROL ? VK_RCONTROL : VK_LCONTROL;
            if (vk == VK_SHIFT) vk = VK_LSHIFT;
            if (vk != c.keys[i].first || keys[i].down != c.keys[i].second)
                std::printf("  FAILED: %s: key %zu is %lu/%d\n", c.what, i, keys[i].vk, int(keys[i].down));
            CHECK_EQ(vk, c.keys[i].first);
            CHECK_EQ(keys[i].down, c.keys[i].second);
            CHECK(keys[i].injected);
        }
        Sleep(100);
        if (rec.size() != 0) std::printf("  FAILED: %s: our hook reported our own keys\n", c.what);
        CHECK_EQ(rec.size(), size_t(0));
    }
    CHECK(!is_key_pressed("ctrl"));
    CHECK(!is_key_pressed("shift"));

    // Unknown names and chords are refused before anything is sent.
    CHECK(throws<UnknownKeyError>([] { is_key_pressed("hyper"); }));
    CHECK(throws<UnknownKeyError>([] { send_key_up("hyper"); }));
    CHECK(throws<UnknownKeyError>([] { send_chord("ctrl+x"); }));

    // A hook that Windows took away is found by the self-test and put back,
    // with a line in the log (standard error).
    wchar_t log_path[MAX_PATH];
    GetTempPathW(MAX_PATH, log_path);
    std::wstring log_file = std::wstring(log_path) + L"quindra_hook_check.log";
    int saved_err = _dup(2);
    FILE* err_file = _wfreopen(log_file.c_str(), L"w", stderr);
    quindra::platform::win32::drop_keyboard_hook_for_check(h);
    Sleep(100);
    rec.clear();
    inject(VK_F7, 0x41, false, true);
    Sleep(300);
    CHECK_EQ(rec.size(), size_t(0));  // gone: nothing reported
    quindra::platform::win32::check_keyboard_hooks();
    Sleep(1600);
    inject(VK_F7, 0x41, false, true);
    const bool back = wait_until([&] { return rec.size() >= 1; }, 2s);
    if (!back) std::printf("  FAILED: the hook was not installed again\n");
    CHECK(back);
    std::fflush(stderr);
    if (err_file) {
        _dup2(saved_err, 2);
        std::string log = slurp(std::filesystem::path(log_file));
        CHECK(log.find("[Hotkey] The keyboard hook had been removed by Windows; installed it again") !=
              std::string::npos);
        // A hook that Windows still calls is left alone.
        quindra::platform::win32::check_keyboard_hooks();
        Sleep(1600);
        log = slurp(std::filesystem::path(log_file));
        CHECK_EQ(log.find("installed it again"), log.rfind("installed it again"));
        DeleteFileW(log_file.c_str());
    }

    // Once removed, the handler hears nothing more.
    remove_keyboard_hook(h);
    rec.clear();
    inject(VK_F8, 0x42, false, true);
    Sleep(200);
    CHECK_EQ(rec.size(), size_t(0));
    remove_keyboard_hook(h);  // unknown by now: ignored

    // A handler may remove its own hook.
    std::atomic<int> calls{0};
    HookHandle self = 0;
    self = install_keyboard_hook([&](const KeyEvent&) {
        ++calls;
        remove_keyboard_hook(self);
    });
    inject(VK_F6, 0x40, false, true);
    inject(VK_F6, 0x40, false, true);
    CHECK(wait_until([&] { return calls.load() >= 1; }, 2s));
    Sleep(200);
    CHECK_EQ(calls.load(), 1);
}

// A visible top-level window of the given class, in front.
HWND window_of_class(const wchar_t* cls) {
    WNDCLASSW wc{};
    wc.lpfnWndProc = DefWindowProcW;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = cls;
    RegisterClassW(&wc);
    HWND hwnd = CreateWindowExW(0, cls, cls, WS_OVERLAPPEDWINDOW | WS_VISIBLE, 30, 30, 200, 100, nullptr, nullptr,
                                wc.hInstance, nullptr);
    SetForegroundWindow(hwnd);
    MSG msg;
    for (int i = 0; i < 20 && GetForegroundWindow() != hwnd; ++i) {
        while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
        Sleep(20);
    }
    return hwnd;
}

void foreground_cases(HWND front) {
    SetForegroundWindow(front);
    // The file name only, lower-cased (this program's name has capitals).
    CHECK_EQ(foreground_executable(), std::string("quindra_platform_check.exe"));
    CHECK(foreground_edit_keys().style == EditKeys::Style::Standard);
    // Our own window, at our own level, is no administrator's window.
    CHECK(!foreground_above_our_rights());
    not_checked_here("an elevated window in front while we are not elevated (Wine has one integrity level)");

    // Consoles and terminals, known by their window class.
    using S = EditKeys::Style;
    struct Case {
        const wchar_t* cls;
        S style;
        const char* terminal;
    } cases[] = {
        {L"ConsoleWindowClass", S::Terminal, "consolewindowclass"},
        {L"CASCADIA_HOSTING_WINDOW_CLASS", S::Terminal, "cascadia_hosting_window_class"},
        {L"mintty", S::PrimaryTerminal, "mintty"},
        {L"Notepad", S::Standard, ""},
    };
    for (const Case& c : cases) {
        HWND w = window_of_class(c.cls);
        CHECK(GetForegroundWindow() == w);
        EditKeys k = foreground_edit_keys();
        if (k.style != c.style || k.terminal != c.terminal)
            std::printf("  FAILED: %ls: style %d, terminal '%s'\n", c.cls, int(k.style), k.terminal.c_str());
        CHECK(k.style == c.style);
        CHECK_EQ(k.terminal, std::string(c.terminal));
        DestroyWindow(w);
    }
    SetForegroundWindow(front);
}

void vault_cases() {
    const std::string service = "QuindraCheck";
    vault_delete(service, "groq_key", 1s);
    vault_delete(service, "access_token", 1s);
    CHECK(vault_loadable());
    CHECK(vault_get(service, "groq_key", 1s).status == VaultStatus::not_found);
    CHECK(vault_delete(service, "groq_key", 1s) == VaultStatus::not_found);

    const std::string key = "gsk_\xc3\xa9t\xc3\xa9\xf0\x9f\x94\x91";
    CHECK(vault_set(service, "groq_key", key, 1s) == VaultStatus::ok);
    auto got = vault_get(service, "groq_key", 1s);
    CHECK(got.status == VaultStatus::ok);
    CHECK_EQ(got.value, key);
    // A second entry of the same service lives beside the first.
    CHECK(vault_set(service, "access_token", "tok", 1s) == VaultStatus::ok);
    CHECK_EQ(vault_get(service, "access_token", 1s).value, std::string("tok"));
    CHECK_EQ(vault_get(service, "groq_key", 1s).value, key);
    // Replacing keeps one entry per name.
    CHECK(vault_set(service, "groq_key", "gsk_new", 1s) == VaultStatus::ok);
    CHECK_EQ(vault_get(service, "groq_key", 1s).value, std::string("gsk_new"));

    CHECK(vault_delete(service, "groq_key", 1s) == VaultStatus::ok);
    CHECK(vault_get(service, "groq_key", 1s).status == VaultStatus::not_found);
    CHECK_EQ(vault_get(service, "access_token", 1s).value, std::string("tok"));
    CHECK(vault_delete(service, "access_token", 1s) == VaultStatus::ok);
    CHECK(vault_get(service, "access_token", 1s).status == VaultStatus::not_found);
}

void window_cases(HWND front) {
    CHECK(make_click_through(reinterpret_cast<std::uintptr_t>(front), 200));
    LONG style = GetWindowLongW(front, GWL_EXSTYLE);
    CHECK((style & WS_EX_LAYERED) && (style & WS_EX_TRANSPARENT) && (style & WS_EX_TOOLWINDOW));
    BYTE alpha = 0;
    DWORD flags = 0;
    CHECK(GetLayeredWindowAttributes(front, nullptr, &alpha, &flags));
    CHECK_EQ(int(alpha), 200);
    CHECK(flags & LWA_ALPHA);
    // No window, or a handle that is no window: nothing happens.
    CHECK(!make_click_through(0, 200));
    CHECK(!make_click_through(0x7fff0000, 200));
}

void toast_cases() {
    // Each toast is accepted by the notification area, in time; a refusal
    // (or a hang) fails the check.
    auto start = std::chrono::steady_clock::now();
    struct Toast {
        std::string title, message;
    } toasts[] = {
        {"Transcribed", "hello \xe2\x9c\x93"},
        {"Empty message", ""},
        {std::string(200, 't'), std::string(1000, 'm')},  // cut to the fields' sizes
    };
    // Balloons on one icon replace each other: each waits until the one
    // before it has gone or has been up for 5 s, never longer.
    std::vector<std::chrono::steady_clock::duration> waits;
    for (const Toast& t : toasts) {
        auto before = std::chrono::steady_clock::now();
        try {
            show_toast("Quindra", t.title, t.message, 2s);
        } catch (const std::runtime_error& e) {
            std::printf("  FAILED: toast %.20s refused: %s\n", t.title.c_str(), e.what());
            ++g_failures;
        }
        waits.push_back(std::chrono::steady_clock::now() - before);
    }
    CHECK(waits[0] < 2s);
    for (auto w : waits) CHECK(w < 7s);
    CHECK(std::chrono::steady_clock::now() - start < 16s);
    not_checked_here("how Windows shows the toast (its look, and filing under the application id)");
    beep();
    not_checked_here("the beep's sound");
}

// The "Run" value as the registry holds it, or "" when there is none.
std::wstring run_value() {
    wchar_t buf[2048];
    DWORD size = sizeof(buf);
    LSTATUS rc = RegGetValueW(HKEY_CURRENT_USER, L"Software\\Microsoft\\Windows\\CurrentVersion\\Run", L"Quindra",
                              RRF_RT_REG_SZ, nullptr, buf, &size);
    return rc == ERROR_SUCCESS ? std::wstring(buf) : std::wstring();
}

void autostart_cases() {
    bool was = autostart_enabled();
    set_autostart(false);
    CHECK(!autostart_enabled());
    CHECK(run_value().empty());
    set_autostart(false);  // removing what is not there is no error
    wchar_t self[MAX_PATH];
    DWORD n = GetModuleFileNameW(nullptr, self, MAX_PATH);
    CHECK(n > 0);
    set_autostart(true);
    CHECK(autostart_enabled());
    CHECK(run_value() == L"\"" + std::wstring(self, n) + L"\"");
    set_autostart(true);  // written again whole
    CHECK(run_value() == L"\"" + std::wstring(self, n) + L"\"");
    // Other values under Run are left alone.
    const wchar_t* key = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
    CHECK(RegSetKeyValueW(HKEY_CURRENT_USER, key, L"Other", REG_SZ, L"x", 4) == ERROR_SUCCESS);
    set_autostart(false);
    CHECK(!autostart_enabled());
    CHECK(run_value().empty());
    DWORD size = 0;
    CHECK(RegGetValueW(HKEY_CURRENT_USER, key, L"Other", RRF_RT_REG_SZ, nullptr, nullptr, &size) == ERROR_SUCCESS);
    RegDeleteKeyValueW(HKEY_CURRENT_USER, key, L"Other");
    CHECK(autostart_location().find("CurrentVersion\\Run") != std::string::npos);

    // Task Manager's "Disabled" (an odd first byte under StartupApproved)
    // means Windows will not start it: the entry counts as off until turned
    // on again here, which clears that mark.
    const wchar_t* approved = L"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\StartupApproved\\Run";
    set_autostart(true);
    struct Mark {
        BYTE first;
        bool on;
    } marks[] = {{0x03, false}, {0x01, false}, {0x02, true}, {0x06, true}};
    for (const Mark& m : marks) {
        BYTE data[12] = {m.first};
        CHECK(RegSetKeyValueW(HKEY_CURRENT_USER, approved, L"Quindra", REG_BINARY, data, sizeof data) == ERROR_SUCCESS);
        if (autostart_enabled() != m.on) std::printf("  FAILED: StartupApproved %02x\n", m.first);
        CHECK_EQ(autostart_enabled(), m.on);
    }
    BYTE disabled[12] = {0x03};
    RegSetKeyValueW(HKEY_CURRENT_USER, approved, L"Quindra", REG_BINARY, disabled, sizeof disabled);
    CHECK(!autostart_enabled());
    set_autostart(true);
    CHECK(autostart_enabled());
    DWORD asize = 0;
    CHECK(RegGetValueW(HKEY_CURRENT_USER, approved, L"Quindra", RRF_RT_REG_BINARY, nullptr, nullptr, &asize) ==
          ERROR_FILE_NOT_FOUND);
    RegSetKeyValueW(HKEY_CURRENT_USER, approved, L"Quindra", REG_BINARY, disabled, sizeof disabled);
    set_autostart(false);
    CHECK(!autostart_enabled());
    CHECK(run_value().empty());
    CHECK(RegGetValueW(HKEY_CURRENT_USER, approved, L"Quindra", RRF_RT_REG_BINARY, nullptr, nullptr, &asize) ==
          ERROR_FILE_NOT_FOUND);
    set_autostart(was);
}

}  // namespace

void stored_file_cases();  // stored_files_check.cpp

int main() {
    setvbuf(stdout, nullptr, _IONBF, 0);
    HWND front = front_window();
    struct Case {
        const char* name;
        std::function<void()> run;
    } cases[] = {
        {"clipboard", clipboard_cases},
        {"keyboard", [&] { keyboard_cases(front); }},
        {"foreground", [&] { foreground_cases(front); }},
        {"vault", vault_cases},
        {"window", [&] { window_cases(front); }},
        {"toast", toast_cases},
        {"autostart", autostart_cases},
        {"stored files", stored_file_cases},
    };
    for (auto& c : cases) {
        int before = g_failures;
        std::printf("[ RUN  ] %s\n", c.name);
        try {
            c.run();
        } catch (const std::exception& e) {
            std::printf("  FAILED: unexpected exception: %s\n", e.what());
            ++g_failures;
        }
        std::printf("[ %s ] %s\n", g_failures == before ? " OK " : "FAIL", c.name);
    }
    std::printf("%s: %d failure(s)\n", g_failures ? "FAILED" : "PASSED", g_failures);
    return g_failures ? 1 : 0;
}
