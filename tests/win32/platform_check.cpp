// The Win32 desktop backend on a real Win32 API (Wine under the headless X
// server in CI): clipboard, keyboard hook and synthesis, the foreground
// application, Credential Manager, click-through windows, toasts and the
// beep; and the storage folder's file writes. A small self-contained runner.
#include <windows.h>

#include <atomic>
#include <chrono>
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

void clipboard_cases() {
    // Round trips, with text beyond the BMP and line ends kept as given.
    for (std::string text : {"plain", "caf\xc3\xa9 \xe2\x9c\x93 \xf0\x9d\x84\x9e", "two\r\nlines\n", "x"}) {
        clipboard_set_text(text);
        CHECK_EQ(clipboard_get_text(), text);
    }
    CHECK(clipboard_handoff());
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

void keyboard_cases(HWND front) {
    Recorded rec;
    HookHandle h = install_keyboard_hook([&](const KeyEvent& e) {
        std::lock_guard lock(rec.m);
        rec.events.push_back(e);
    });
    // Windows delivers low-level hook events for the foreground desktop.
    SetForegroundWindow(front);

    send_key_up("right ctrl");
    CHECK(wait_until([&] { return rec.size() >= 1; }, 2s));
    auto ev = rec.take();
    CHECK(!ev.empty() && ev[0].name == std::optional<std::string>("right ctrl"));
    CHECK(!ev.empty() && ev[0].scan_code == 0x11D);
    CHECK(!ev.empty() && !ev[0].down);

    rec.clear();
    send_chord("ctrl+v");
    CHECK(wait_until([&] { return rec.size() >= 4; }, 2s));
    ev = rec.take();
    CHECK_EQ(ev.size(), size_t(4));
    if (ev.size() == 4) {
        const char* names[] = {"ctrl", "v", "v", "ctrl"};
        bool downs[] = {true, true, false, false};
        int scans[] = {0x1D, 0x2F, 0x2F, 0x1D};
        for (int i = 0; i < 4; ++i) {
            CHECK(ev[i].name == std::optional<std::string>(names[i]));
            CHECK_EQ(ev[i].down, downs[i]);
            CHECK_EQ(ev[i].scan_code, scans[i]);
        }
    }
    CHECK(!is_key_pressed("ctrl"));
    CHECK(!is_key_pressed("shift"));

    // Unknown names and chords are refused before anything is sent.
    CHECK(throws<UnknownKeyError>([] { is_key_pressed("hyper"); }));
    CHECK(throws<UnknownKeyError>([] { send_key_up("hyper"); }));
    CHECK(throws<UnknownKeyError>([] { send_chord("ctrl+x"); }));

    // Once removed, the handler hears nothing more.
    remove_keyboard_hook(h);
    rec.clear();
    send_key_up("f8");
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
    send_key_up("f6");
    send_key_up("f6");
    CHECK(wait_until([&] { return calls.load() >= 1; }, 2s));
    Sleep(200);
    CHECK_EQ(calls.load(), 1);
}

void foreground_cases(HWND front) {
    SetForegroundWindow(front);
    // The file name only, lower-cased (this program's name has capitals).
    CHECK_EQ(foreground_executable(), std::string("quindra_platform_check.exe"));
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

bool under_wine() {
    HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    return ntdll && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

// What a check cannot see here is said in its output, never passed over.
void not_checked_here(const char* what) {
    if (under_wine()) std::printf("  not checked under Wine: %s\n", what);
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
    for (const Toast& t : toasts) {
        try {
            show_toast("Quindra", t.title, t.message, 2s);
        } catch (const std::runtime_error& e) {
            std::printf("  FAILED: toast %.20s refused: %s\n", t.title.c_str(), e.what());
            ++g_failures;
        }
    }
    CHECK(std::chrono::steady_clock::now() - start < 8s);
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
