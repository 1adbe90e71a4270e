// Toasts on Windows: a notification-area balloon, which Windows 10 and later
// show as a toast notification under the process's application id.
//
// The balloon is shown on Quindra's own tray icon (the toolkit's: found by
// its message window in this process), so no second icon appears. Balloons
// on one icon replace each other, so each waits until the one before it has
// gone (Windows tells the icon's window: hidden, timed out or clicked) or has
// had BALLOON_HOLD; none plays the notification sound, and none breaks into
// quiet hours, a presentation or a full-screen game.
//
// Without that icon (a program of ours with no tray) a notification-area icon
// of our own is used, owned by a window on a thread of ours that pumps its
// messages: added for the first toast and removed when the last balloon has
// gone, or half a minute after it at the latest.
#include "quindra_win/platform/toast.h"

// windows.h before the shell headers.
#include "quindra_win/platform/win32/win32_common.h"

#include <shellapi.h>
#include <shobjidl.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace quindra::platform {

namespace {

constexpr UINT WM_SHOW_TOAST = WM_APP + 1;
constexpr UINT WM_ICON_EVENT = WM_APP + 2;
constexpr UINT ICON_ID = 1;
constexpr UINT_PTR REMOVE_TIMER = 1;
constexpr UINT REMOVE_AFTER_MS = 30000;
constexpr auto BALLOON_HOLD = std::chrono::seconds(5);  // Windows shows a toast for 5 s by default
// The toolkit's tray icon (Qt's qwindowssystemtrayicon.cpp): its hidden
// message window's title, the icon's id and its callback message.
const wchar_t QT_TRAY_WINDOW[] = L"QTrayIconMessageWindow";
constexpr UINT QT_TRAY_ICON_ID = 0;
constexpr UINT QT_TRAY_MESSAGE = WM_APP + 101;
constexpr DWORD QUIET_FLAGS = NIIF_NOSOUND | NIIF_RESPECT_QUIET_TIME;

struct Request {
    std::wstring app, title, message;
    bool done = false;
    bool ok = false;
    DWORD error = 0;
};

std::mutex g_mutex;
std::condition_variable g_cv;
// The balloon on screen (under g_mutex): whether one is up, since when.
bool g_balloon_up = false;
std::chrono::steady_clock::time_point g_balloon_since;

void balloon_gone() {
    {
        std::lock_guard lock(g_mutex);
        g_balloon_up = false;
    }
    g_cv.notify_all();
}

bool is_balloon_end(LPARAM lparam) {
    const UINT what = LOWORD(lparam);
    return what == NIN_BALLOONTIMEOUT || what == NIN_BALLOONUSERCLICK || what == NIN_BALLOONHIDE;
}

// The toolkit's icon window, watched for the end of each balloon: its
// window procedure is wrapped once (same process; the toolkit's procedure
// still handles every message).
HWND g_qt_window = nullptr;  // toast thread only
WNDPROC g_qt_proc = nullptr;

LRESULT CALLBACK qt_tray_proc(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam) {
    if (msg == QT_TRAY_MESSAGE && is_balloon_end(lparam)) balloon_gone();
    return CallWindowProcW(g_qt_proc, hwnd, msg, wparam, lparam);
}

HWND qt_tray_window() {
    if (g_qt_window && IsWindow(g_qt_window)) return g_qt_window;
    g_qt_window = nullptr;
    for (HWND w = FindWindowExW(nullptr, nullptr, nullptr, QT_TRAY_WINDOW); w;
         w = FindWindowExW(nullptr, w, nullptr, QT_TRAY_WINDOW)) {
        DWORD pid = 0;
        GetWindowThreadProcessId(w, &pid);
        if (pid != GetCurrentProcessId()) continue;
        g_qt_window = w;
        g_qt_proc = reinterpret_cast<WNDPROC>(
            SetWindowLongPtrW(w, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&qt_tray_proc)));
        break;
    }
    return g_qt_window;
}

bool g_icon_added = false;  // touched on the toast thread only

std::mutex g_icon_mutex;
std::wstring g_icon_path;      // an .ico file, or empty
HICON g_icon = nullptr;        // loaded from g_icon_path on the toast thread
std::wstring g_icon_loaded;    // the path g_icon was loaded from

// Quindra's icon for the notification area and the balloon, or nothing.
HICON app_icon() {
    std::wstring path;
    {
        std::lock_guard lock(g_icon_mutex);
        path = g_icon_path;
    }
    if (path != g_icon_loaded) {
        if (g_icon) DestroyIcon(g_icon);
        g_icon = path.empty() ? nullptr
                              : static_cast<HICON>(LoadImageW(nullptr, path.c_str(), IMAGE_ICON, 0, 0,
                                                              LR_LOADFROMFILE | LR_DEFAULTSIZE));
        g_icon_loaded = path;
    }
    return g_icon;
}

// Copies `text` into a fixed field, cut so that no surrogate pair is split.
template <size_t N>
void copy_field(wchar_t (&field)[N], const std::wstring& text) {
    size_t n = text.size() < N - 1 ? text.size() : N - 1;
    if (n > 0 && n < text.size() && text[n - 1] >= 0xD800 && text[n - 1] <= 0xDBFF) --n;
    text.copy(field, n);
    field[n] = L'\0';
}

void remove_icon(HWND hwnd) {
    KillTimer(hwnd, REMOVE_TIMER);
    if (!g_icon_added) return;
    NOTIFYICONDATAW nid{};
    nid.cbSize = sizeof nid;
    nid.hWnd = hwnd;
    nid.uID = ICON_ID;
    Shell_NotifyIconW(NIM_DELETE, &nid);
    g_icon_added = false;
}

// The balloon's text and look, on the icon (owner, id).
bool show_balloon(HWND owner, UINT id, Request& r) {
    NOTIFYICONDATAW nid{};
    nid.cbSize = sizeof nid;
    nid.hWnd = owner;
    nid.uID = id;
    nid.uFlags = NIF_INFO;
    copy_field(nid.szInfoTitle, r.title);
    // An empty message would take the balloon away instead of showing it.
    copy_field(nid.szInfo, r.message.empty() ? std::wstring(L" ") : r.message);
    HICON icon = app_icon();
    if (icon) {
        nid.hBalloonIcon = icon;
        nid.dwInfoFlags = NIIF_USER | NIIF_LARGE_ICON | QUIET_FLAGS;
    } else {
        nid.dwInfoFlags = NIIF_INFO | QUIET_FLAGS;
    }
    r.ok = Shell_NotifyIconW(NIM_MODIFY, &nid) != FALSE;
    if (!r.ok) r.error = GetLastError();
    return r.ok;
}

void show(HWND hwnd, Request& r) {
    if (HWND qt = qt_tray_window()) {
        show_balloon(qt, QT_TRAY_ICON_ID, r);
        return;
    }
    if (!g_icon_added) {
        NOTIFYICONDATAW nid{};
        nid.cbSize = sizeof nid;
        nid.hWnd = hwnd;
        nid.uID = ICON_ID;
        nid.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP;
        nid.uCallbackMessage = WM_ICON_EVENT;
        nid.hIcon = app_icon();
        if (!nid.hIcon) nid.hIcon = LoadIconW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(1));
        if (!nid.hIcon) nid.hIcon = LoadIconW(nullptr, MAKEINTRESOURCEW(32512)) /* IDI_APPLICATION */;
        copy_field(nid.szTip, r.app);
        if (!Shell_NotifyIconW(NIM_ADD, &nid)) {
            r.error = GetLastError();
            return;
        }
        g_icon_added = true;
        nid.uVersion = NOTIFYICON_VERSION_4;
        Shell_NotifyIconW(NIM_SETVERSION, &nid);
    }
    show_balloon(hwnd, ICON_ID, r);
    SetTimer(hwnd, REMOVE_TIMER, REMOVE_AFTER_MS, nullptr);
}

LRESULT CALLBACK window_proc(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam) {
    switch (msg) {
        case WM_SHOW_TOAST: {
            // The sender may have given up waiting; the request is shared.
            std::unique_ptr<std::shared_ptr<Request>> holder(reinterpret_cast<std::shared_ptr<Request>*>(lparam));
            Request& r = **holder;
            show(hwnd, r);
            {
                std::lock_guard lock(g_mutex);
                r.done = true;
            }
            g_cv.notify_all();
            return 0;
        }
        case WM_ICON_EVENT:
            if (is_balloon_end(lparam)) {
                remove_icon(hwnd);
                balloon_gone();
            }
            return 0;
        case WM_TIMER:
            if (wparam == REMOVE_TIMER) remove_icon(hwnd);
            return 0;
        default: return DefWindowProcW(hwnd, msg, wparam, lparam);
    }
}

HWND g_window = nullptr;
DWORD g_window_error = 0;
bool g_started = false;

HWND toast_window(const std::wstring& app) {
    std::unique_lock lock(g_mutex);
    if (!g_started) {
        g_started = true;
        std::thread([app] {
            WNDCLASSW wc{};
            wc.lpfnWndProc = window_proc;
            wc.hInstance = GetModuleHandleW(nullptr);
            wc.lpszClassName = L"QuindraToastWindow";
            RegisterClassW(&wc);
            HWND hwnd = CreateWindowExW(0, wc.lpszClassName, app.c_str(), WS_OVERLAPPED, 0, 0, 0, 0, nullptr,
                                        nullptr, wc.hInstance, nullptr);
            {
                std::lock_guard inner(g_mutex);
                g_window = hwnd;
                g_window_error = hwnd ? 0 : GetLastError();
            }
            g_cv.notify_all();
            if (!hwnd) return;
            MSG msg;
            while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
                TranslateMessage(&msg);
                DispatchMessageW(&msg);
            }
        }).detach();
    }
    g_cv.wait(lock, [] { return g_window || g_window_error; });
    if (!g_window) throw std::runtime_error(win32::error_text("cannot create the notification window", g_window_error));
    return g_window;
}

}  // namespace

void set_toast_icon(const std::string& assets_dir) {
    std::wstring wide = assets_dir.empty() ? std::wstring() : win32::widen(assets_dir) + L"\\quindra.ico";
    if (!wide.empty() && GetFileAttributesW(wide.c_str()) == INVALID_FILE_ATTRIBUTES) wide.clear();
    std::lock_guard lock(g_icon_mutex);
    g_icon_path = wide;
}

void show_toast(const std::string& app_name, const std::string& title, const std::string& message,
                std::chrono::milliseconds timeout) {
    HWND hwnd = toast_window(win32::widen(app_name));
    auto request = std::make_shared<Request>();
    request->app = win32::widen(app_name);
    request->title = win32::widen(title);
    request->message = win32::widen(message);
    auto* holder = new std::shared_ptr<Request>(request);
    std::unique_lock lock(g_mutex);
    // The balloon before this one keeps the icon until it has gone.
    g_cv.wait_until(lock, g_balloon_since + BALLOON_HOLD, [] { return !g_balloon_up; });
    if (!PostMessageW(hwnd, WM_SHOW_TOAST, 0, reinterpret_cast<LPARAM>(holder))) {
        delete holder;
        throw std::runtime_error(win32::error_text("cannot reach the notification window"));
    }
    if (!g_cv.wait_for(lock, timeout, [&] { return request->done; }))
        throw std::runtime_error("the notification area did not answer within " + std::to_string(timeout.count()) +
                                 " ms");
    if (!request->ok) throw std::runtime_error(win32::error_text("the notification area refused the toast", request->error));
    g_balloon_up = true;
    g_balloon_since = std::chrono::steady_clock::now();
}

}  // namespace quindra::platform
