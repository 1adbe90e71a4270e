// Toasts on Windows: a notification-area balloon, which Windows 10 and later
// show as a toast notification under the process's application id.
//
// A balloon needs a notification-area icon of its own and a window that owns
// it. Both live on a thread of ours that pumps the window's messages: the
// icon is added for the first toast and removed when the last balloon has
// gone (timed out, clicked or closed), or half a minute after it at the
// latest, so it never lingers in the notification area.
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

struct Request {
    std::wstring app, title, message;
    bool done = false;
    bool ok = false;
    DWORD error = 0;
};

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

void show(HWND hwnd, Request& r) {
    NOTIFYICONDATAW nid{};
    nid.cbSize = sizeof nid;
    nid.hWnd = hwnd;
    nid.uID = ICON_ID;
    if (!g_icon_added) {
        nid.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP;
        nid.uCallbackMessage = WM_ICON_EVENT;
        nid.hIcon = app_icon();
        if (!nid.hIcon) nid.hIcon = LoadIconW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(1));
        if (!nid.hIcon) nid.hIcon = LoadIconW(nullptr, MAKEINTRESOURCEW(32512))  /* IDI_APPLICATION */;
        copy_field(nid.szTip, r.app);
        if (!Shell_NotifyIconW(NIM_ADD, &nid)) {
            r.error = GetLastError();
            return;
        }
        g_icon_added = true;
        nid.uVersion = NOTIFYICON_VERSION_4;
        Shell_NotifyIconW(NIM_SETVERSION, &nid);
    }
    nid.uFlags = NIF_INFO;
    copy_field(nid.szInfoTitle, r.title);
    // An empty message would take the balloon away instead of showing it.
    copy_field(nid.szInfo, r.message.empty() ? std::wstring(L" ") : r.message);
    HICON icon = app_icon();
    if (icon) {
        nid.hBalloonIcon = icon;
        nid.dwInfoFlags = NIIF_USER | NIIF_LARGE_ICON;
    } else {
        nid.dwInfoFlags = NIIF_INFO;
    }
    r.ok = Shell_NotifyIconW(NIM_MODIFY, &nid) != FALSE;
    if (!r.ok) r.error = GetLastError();
    SetTimer(hwnd, REMOVE_TIMER, REMOVE_AFTER_MS, nullptr);
}

std::mutex g_mutex;
std::condition_variable g_cv;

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
            switch (LOWORD(lparam)) {
                case NIN_BALLOONTIMEOUT:
                case NIN_BALLOONUSERCLICK:
                case NIN_BALLOONHIDE: remove_icon(hwnd); break;
                default: break;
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
            // The application id Windows files the toasts under.
            SetCurrentProcessExplicitAppUserModelID(app.c_str());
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
    if (!PostMessageW(hwnd, WM_SHOW_TOAST, 0, reinterpret_cast<LPARAM>(holder))) {
        delete holder;
        throw std::runtime_error(win32::error_text("cannot reach the notification window"));
    }
    std::unique_lock lock(g_mutex);
    if (!g_cv.wait_for(lock, timeout, [&] { return request->done; }))
        throw std::runtime_error("the notification area did not answer within " + std::to_string(timeout.count()) +
                                 " ms");
    if (!request->ok) throw std::runtime_error(win32::error_text("the notification area refused the toast", request->error));
}

}  // namespace quindra::platform
