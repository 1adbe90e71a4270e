// The keyboard on Windows: a low-level hook (WH_KEYBOARD_LL) for the key
// events, GetAsyncKeyState for the is-pressed query, SendInput for synthesis.
//
// Windows calls a low-level hook on the thread that installed it, through
// that thread's message loop, and holds the whole desktop's input until the
// hook returns (and silently drops a hook that is slow too often). So each
// hook has two threads: one that installs the hook, pumps its messages and
// only queues each event, and one that hands the queued events to the
// handler in order.
#include "quindra_win/platform/keyboard.h"

#include <cctype>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <exception>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "quindra_win/platform/win32/keyboard_win32.h"
#include "quindra_win/platform/win32/win32_common.h"

namespace quindra::platform {

namespace {

struct KeyDef {
    const char* name;
    WORD vk;
    WORD scan;  // set-1 code, 0x100 added for E0-prefixed keys
};

// The keys with names of their own; letters and digits are added below.
constexpr KeyDef NAMED_KEYS[] = {
    {"right ctrl", VK_RCONTROL, 0x11D},  {"ctrl", VK_LCONTROL, 0x1D},        {"right alt", VK_RMENU, 0x138},
    {"alt", VK_LMENU, 0x38},             {"shift", VK_LSHIFT, 0x2A},         {"right shift", VK_RSHIFT, 0x36},
    {"left windows", VK_LWIN, 0x15B},    {"right windows", VK_RWIN, 0x15C},  {"f1", VK_F1, 0x3B},
    {"f2", VK_F2, 0x3C},                 {"f3", VK_F3, 0x3D},                {"f4", VK_F4, 0x3E},
    {"f5", VK_F5, 0x3F},                 {"f6", VK_F6, 0x40},                {"f7", VK_F7, 0x41},
    {"f8", VK_F8, 0x42},                 {"f9", VK_F9, 0x43},                {"f10", VK_F10, 0x44},
    {"f11", VK_F11, 0x57},               {"f12", VK_F12, 0x58},              {"space", VK_SPACE, 0x39},
    {"enter", VK_RETURN, 0x1C},          {"esc", VK_ESCAPE, 0x01},           {"tab", VK_TAB, 0x0F},
    {"backspace", VK_BACK, 0x0E},        {"caps lock", VK_CAPITAL, 0x3A},    {"delete", VK_DELETE, 0x153},
    {"insert", VK_INSERT, 0x152},        {"home", VK_HOME, 0x147},           {"end", VK_END, 0x14F},
    {"page up", VK_PRIOR, 0x149},        {"page down", VK_NEXT, 0x151},      {"left", VK_LEFT, 0x14B},
    {"right", VK_RIGHT, 0x14D},          {"up", VK_UP, 0x148},               {"down", VK_DOWN, 0x150},
    {"menu", VK_APPS, 0x15D},
};

// Set-1 codes of the letters and digits (US layout positions).
constexpr WORD LETTER_SCANS[26] = {0x1E, 0x30, 0x2E, 0x20, 0x12, 0x21, 0x22, 0x23, 0x17, 0x24, 0x25, 0x26, 0x32,
                                   0x31, 0x18, 0x19, 0x10, 0x13, 0x1F, 0x14, 0x16, 0x2F, 0x11, 0x2D, 0x15, 0x2C};
constexpr WORD DIGIT_SCANS[10] = {0x0B, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A};

const std::map<std::string, KeyDef>& keys_by_name() {
    static const std::map<std::string, KeyDef> table = [] {
        std::map<std::string, KeyDef> t;
        for (const auto& k : NAMED_KEYS) t.emplace(k.name, k);
        static std::string letters[26], digits[10];
        for (int i = 0; i < 26; ++i) {
            letters[i] = std::string(1, static_cast<char>('a' + i));
            t.emplace(letters[i], KeyDef{letters[i].c_str(), static_cast<WORD>('A' + i), LETTER_SCANS[i]});
        }
        for (int i = 0; i < 10; ++i) {
            digits[i] = std::string(1, static_cast<char>('0' + i));
            t.emplace(digits[i], KeyDef{digits[i].c_str(), static_cast<WORD>('0' + i), DIGIT_SCANS[i]});
        }
        return t;
    }();
    return table;
}

const KeyDef& resolve(const std::string& name) {
    const auto& t = keys_by_name();
    auto it = t.find(name);
    if (it == t.end()) throw UnknownKeyError("no key named '" + name + "'");
    return it->second;
}

// The name of a hooked key. The generic modifier codes (which Wine, and some
// injecting programs, report instead of the sided ones) are told apart by
// the extended flag and the scan code.
std::optional<std::string> name_of(DWORD vk, int scan) {
    switch (vk) {
        case VK_CONTROL: vk = (scan & 0x100) ? VK_RCONTROL : VK_LCONTROL; break;
        case VK_MENU: vk = (scan & 0x100) ? VK_RMENU : VK_LMENU; break;
        case VK_SHIFT: vk = (scan == 0x36) ? VK_RSHIFT : VK_LSHIFT; break;
        default: break;
    }
    if (vk >= 'A' && vk <= 'Z') return std::string(1, static_cast<char>(std::tolower(static_cast<int>(vk))));
    if (vk >= '0' && vk <= '9') return std::string(1, static_cast<char>(vk));
    for (const auto& k : NAMED_KEYS)
        if (k.vk == vk) return std::string(k.name);
    return std::nullopt;
}

// ---- hooks ----------------------------------------------------------------

// dwExtraInfo of every key event this process sends: the hook drops those,
// so the listener hears only the user's keys and other programs' (which may
// be injected too, LLKHF_INJECTED, and are reported like any other).
constexpr ULONG_PTR OWN_KEY_MARK = 0x51554E44;  // "QUND"
// dwExtraInfo of the hook's self-test key; the hook that sees it swallows it.
constexpr ULONG_PTR PROBE_KEY_MARK = 0x51554E50;  // "QUNP"
// A virtual-key code no layout or program assigns: the mask key of a held
// Alt, and the self-test key.
constexpr WORD UNASSIGNED_VK = 0xE8;

// Windows drops a low-level hook silently when it answers too slowly (a
// starved thread, a suspended machine), and the hotkey would be dead until
// the next start. The pump looks every CHECK_MS: after a gap in its own timer
// (a resume, a starved thread), after a session unlock, or when the desktop
// had input that the hook did not see, it sends the self-test key and
// installs the hook again if that key does not arrive within PROBE_WAIT_MS.
constexpr UINT CHECK_MS = 10000;
constexpr UINT PROBE_WAIT_MS = 1000;
constexpr UINT WM_CHECK_NOW = WM_APP + 1;   // from check_keyboard_hooks
constexpr UINT WM_DROP_HOOK = WM_APP + 2;   // from drop_keyboard_hook_for_check

struct Hook {
    KeyHandler handler;
    DWORD pump_thread_id = 0;
    std::thread pump;
    std::thread dispatcher;
    std::mutex m;
    std::condition_variable cv;
    std::deque<KeyEvent> queue;
    bool stopping = false;
    std::promise<DWORD> installed;  // 0, or why the hook could not be installed
    // The pump thread's own (the hook procedure runs on it too).
    HHOOK hhook = nullptr;
    DWORD last_event_tick = 0;  // GetTickCount of the last event the hook saw
    DWORD last_probe_tick = 0;
    ULONGLONG last_check = 0;
    bool probe_pending = false;
    bool probe_seen = false;
    HWND session_window = nullptr;
    UINT_PTR check_timer = 0;  // thread timers: Windows picks their ids
    UINT_PTR probe_timer = 0;
};

thread_local Hook* t_hook = nullptr;  // the hook whose pump runs on this thread

LRESULT CALLBACK hook_proc(int code, WPARAM wparam, LPARAM lparam) {
    if (code == HC_ACTION && t_hook) {
        const auto* info = reinterpret_cast<const KBDLLHOOKSTRUCT*>(lparam);
        t_hook->last_event_tick = GetTickCount();
        if (info->dwExtraInfo == PROBE_KEY_MARK) {
            t_hook->probe_seen = true;
            return 1;  // ours alone: no window sees it
        }
        if (info->dwExtraInfo != OWN_KEY_MARK) {
            KeyEvent ev;
            int scan = static_cast<int>(info->scanCode & 0xFF);
            if (info->flags & LLKHF_EXTENDED) scan |= 0x100;
            ev.scan_code = scan;
            ev.name = name_of(info->vkCode, scan);
            ev.down = wparam == WM_KEYDOWN || wparam == WM_SYSKEYDOWN;
            {
                std::lock_guard lock(t_hook->m);
                t_hook->queue.push_back(std::move(ev));
            }
            t_hook->cv.notify_one();
        }
    }
    return CallNextHookEx(nullptr, code, wparam, lparam);  // never suppress
}

void send_probe(Hook* hook) {
    INPUT in{};
    in.type = INPUT_KEYBOARD;
    in.ki.wVk = UNASSIGNED_VK;
    in.ki.dwFlags = KEYEVENTF_KEYUP;
    in.ki.dwExtraInfo = PROBE_KEY_MARK;
    hook->probe_seen = false;
    hook->probe_pending = true;
    hook->last_probe_tick = GetTickCount();
    SendInput(1, &in, sizeof in);
    if (hook->probe_timer) KillTimer(nullptr, hook->probe_timer);
    hook->probe_timer = SetTimer(nullptr, 0, PROBE_WAIT_MS, nullptr);
}

void reinstall(Hook* hook) {
    if (hook->hhook) UnhookWindowsHookEx(hook->hhook);  // fails when Windows removed it: no matter
    hook->hhook = SetWindowsHookExW(WH_KEYBOARD_LL, hook_proc, GetModuleHandleW(nullptr), 0);
    if (hook->hhook)
        std::fprintf(stderr, "[Hotkey] The keyboard hook had been removed by Windows; installed it again\n");
    else
        std::fprintf(stderr, "[Hotkey] The keyboard hook had been removed by Windows and cannot be installed again: %s\n",
                     win32::error_text("SetWindowsHookEx").c_str());
}

void periodic_check(Hook* hook) {
    const ULONGLONG now = GetTickCount64();
    const bool gap = hook->last_check != 0 && now - hook->last_check > 3 * CHECK_MS;
    hook->last_check = now;
    LASTINPUTINFO li{};
    li.cbSize = sizeof li;
    bool unseen_input = false;
    if (GetLastInputInfo(&li)) {
        // Input newer than anything the hook saw and than our own probe:
        // a mouse, or keys the hook missed.
        const auto later = [](DWORD a, DWORD b) { return static_cast<LONG>(a - b) > 500; };
        unseen_input = later(li.dwTime, hook->last_event_tick) && later(li.dwTime, hook->last_probe_tick);
    }
    if ((gap || unseen_input || !hook->hhook) && !hook->probe_pending) send_probe(hook);
}

LRESULT CALLBACK session_proc(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam) {
    constexpr UINT WM_WTSSESSION_CHANGE_ = 0x02B1;
    constexpr WPARAM WTS_SESSION_UNLOCK_ = 0x8;
    if (msg == WM_WTSSESSION_CHANGE_ && wparam == WTS_SESSION_UNLOCK_ && t_hook && !t_hook->probe_pending)
        send_probe(t_hook);
    return DefWindowProcW(hwnd, msg, wparam, lparam);
}

// A message-only window told of session unlocks (wtsapi32 is looked up at
// run time: not every system has it).
HWND session_window() {
    WNDCLASSW wc{};
    wc.lpfnWndProc = session_proc;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = L"QuindraKeyboardSession";
    RegisterClassW(&wc);
    HWND hwnd = CreateWindowExW(0, wc.lpszClassName, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, wc.hInstance,
                                nullptr);
    if (!hwnd) return nullptr;
    if (HMODULE wts = LoadLibraryW(L"wtsapi32.dll")) {
        using Register = BOOL(WINAPI*)(HWND, DWORD);
        if (auto reg = reinterpret_cast<Register>(
                reinterpret_cast<void*>(GetProcAddress(wts, "WTSRegisterSessionNotification"))))
            reg(hwnd, 0 /* NOTIFY_FOR_THIS_SESSION */);
    }
    return hwnd;
}

void pump_loop(Hook* hook) {
    MSG msg;
    PeekMessageW(&msg, nullptr, WM_USER, WM_USER, PM_NOREMOVE);  // the thread's queue exists now
    t_hook = hook;
    hook->pump_thread_id = GetCurrentThreadId();
    hook->hhook = SetWindowsHookExW(WH_KEYBOARD_LL, hook_proc, GetModuleHandleW(nullptr), 0);
    hook->installed.set_value(hook->hhook ? 0 : GetLastError());
    if (!hook->hhook) return;
    hook->last_event_tick = hook->last_probe_tick = GetTickCount();
    hook->session_window = session_window();
    hook->check_timer = SetTimer(nullptr, 0, CHECK_MS, nullptr);
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
        if (msg.hwnd == nullptr) {
            if (msg.message == WM_TIMER && msg.wParam == hook->check_timer) {
                periodic_check(hook);
                continue;
            }
            if (msg.message == WM_TIMER && hook->probe_timer && msg.wParam == hook->probe_timer) {
                KillTimer(nullptr, hook->probe_timer);
                hook->probe_timer = 0;
                hook->probe_pending = false;
                if (!hook->probe_seen) reinstall(hook);
                continue;
            }
            if (msg.message == WM_CHECK_NOW) {
                if (!hook->probe_pending) send_probe(hook);
                continue;
            }
            if (msg.message == WM_DROP_HOOK) {
                if (hook->hhook) UnhookWindowsHookEx(hook->hhook);
                hook->hhook = nullptr;
                continue;
            }
        }
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
    KillTimer(nullptr, hook->check_timer);
    if (hook->probe_timer) KillTimer(nullptr, hook->probe_timer);
    if (hook->session_window) DestroyWindow(hook->session_window);
    if (hook->hhook) UnhookWindowsHookEx(hook->hhook);
    t_hook = nullptr;
}

void dispatch_loop(std::shared_ptr<Hook> hook) {
    std::unique_lock lock(hook->m);
    for (;;) {
        hook->cv.wait(lock, [&] { return hook->stopping || !hook->queue.empty(); });
        if (hook->stopping) return;
        KeyEvent ev = std::move(hook->queue.front());
        hook->queue.pop_front();
        lock.unlock();
        if (ev.down) win32::note_window_in_front();
        try {
            hook->handler(ev);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "[Hotkey] key handler failed: %s\n", e.what());
        } catch (...) {
            std::fprintf(stderr, "[Hotkey] key handler failed\n");
        }
        lock.lock();
    }
}

std::mutex g_hooks_mutex;
std::map<HookHandle, std::shared_ptr<Hook>> g_hooks;
HookHandle g_next_handle = 1;

void send(std::vector<INPUT>& inputs) {
    UINT sent = SendInput(static_cast<UINT>(inputs.size()), inputs.data(), sizeof(INPUT));
    if (sent != inputs.size()) throw KeyboardError(win32::error_text("SendInput was refused"));
}

INPUT key_input(const KeyDef& k, bool down) {
    INPUT in{};
    in.type = INPUT_KEYBOARD;
    in.ki.wVk = k.vk;
    in.ki.wScan = static_cast<WORD>(k.scan & 0xFF);
    in.ki.dwFlags = (down ? 0 : KEYEVENTF_KEYUP) | ((k.scan & 0x100) ? KEYEVENTF_EXTENDEDKEY : 0);
    in.ki.dwExtraInfo = OWN_KEY_MARK;
    return in;
}

void post_to_pump(HookHandle handle, UINT msg) {
    std::lock_guard lock(g_hooks_mutex);
    auto it = g_hooks.find(handle);
    if (it != g_hooks.end()) PostThreadMessageW(it->second->pump_thread_id, msg, 0, 0);
}

}  // namespace

HookHandle install_keyboard_hook(KeyHandler handler) {
    auto hook = std::make_shared<Hook>();
    hook->handler = std::move(handler);
    auto result = hook->installed.get_future();
    hook->pump = std::thread(pump_loop, hook.get());
    DWORD error = result.get();
    if (error != 0) {
        hook->pump.join();
        throw KeyboardError(win32::error_text("cannot install the keyboard hook", error));
    }
    hook->dispatcher = std::thread(dispatch_loop, hook);
    std::lock_guard lock(g_hooks_mutex);
    HookHandle h = g_next_handle++;
    g_hooks[h] = hook;
    return h;
}

void remove_keyboard_hook(HookHandle handle) {
    std::shared_ptr<Hook> hook;
    {
        std::lock_guard lock(g_hooks_mutex);
        auto it = g_hooks.find(handle);
        if (it == g_hooks.end()) return;
        hook = it->second;
        g_hooks.erase(it);
    }
    PostThreadMessageW(hook->pump_thread_id, WM_QUIT, 0, 0);
    hook->pump.join();
    {
        std::lock_guard lock(hook->m);
        hook->stopping = true;
    }
    hook->cv.notify_all();
    if (hook->dispatcher.get_id() == std::this_thread::get_id())
        hook->dispatcher.detach();  // removed from its own handler: ends after it
    else
        hook->dispatcher.join();
}

bool is_key_pressed(const std::string& name) {
    const KeyDef& k = resolve(name);
    // "shift" answers for either Shift key.
    int vk = name == "shift" ? VK_SHIFT : k.vk;
    return (GetAsyncKeyState(vk) & 0x8000) != 0;
}

void send_key_up(const std::string& name) {
    std::vector<INPUT> in{key_input(resolve(name), false)};
    send(in);
}

void send_chord(const std::string& chord) {
    // Modifiers (by key name) and the key they go with.
    struct Chord {
        const char* name;
        std::vector<const char*> modifiers;
        const char* key;
    };
    static const Chord chords[] = {
        {"ctrl+c", {"ctrl"}, "c"},
        {"ctrl+v", {"ctrl"}, "v"},
        {"ctrl+z", {"ctrl"}, "z"},
        // Terminals (EditKeys): the left-hand Ctrl and Shift.
        {"ctrl+shift+c", {"ctrl", "shift"}, "c"},
        {"ctrl+shift+v", {"ctrl", "shift"}, "v"},
        {"shift+insert", {"shift"}, "insert"},
    };
    const Chord* c = nullptr;
    for (const auto& k : chords)
        if (chord == k.name) c = &k;
    if (!c) throw UnknownKeyError("unknown chord '" + chord + "'");
    std::vector<INPUT> in;
    for (const char* m : c->modifiers) in.push_back(key_input(resolve(m), true));
    in.push_back(key_input(resolve(c->key), true));
    in.push_back(key_input(resolve(c->key), false));
    for (auto it = c->modifiers.rbegin(); it != c->modifiers.rend(); ++it) in.push_back(key_input(resolve(*it), false));
    send(in);
}

bool own_keys_reported() { return false; }

void mask_alt_release() {
    // Down and up of a key nobody handles, between the Alt's own down and up:
    // the window's default handling then sees no lone Alt.
    KeyDef mask{"", UNASSIGNED_VK, 0};
    std::vector<INPUT> in{key_input(mask, true), key_input(mask, false)};
    SendInput(static_cast<UINT>(in.size()), in.data(), sizeof(INPUT));
}

namespace win32 {

void check_keyboard_hooks() {
    std::vector<DWORD> threads;
    {
        std::lock_guard lock(g_hooks_mutex);
        for (auto& [h, hook] : g_hooks) threads.push_back(hook->pump_thread_id);
    }
    for (DWORD t : threads) PostThreadMessageW(t, WM_CHECK_NOW, 0, 0);
}

void drop_keyboard_hook_for_check(HookHandle hook) { post_to_pump(hook, WM_DROP_HOOK); }

}  // namespace win32

}  // namespace quindra::platform
