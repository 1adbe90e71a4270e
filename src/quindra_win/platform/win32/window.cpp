#include "quindra_win/platform/window.h"

#include "quindra_win/platform/win32/win32_common.h"

namespace quindra::platform {

bool make_click_through(std::uintptr_t native_window, int alpha) {
    HWND hwnd = reinterpret_cast<HWND>(native_window);
    if (!hwnd || !IsWindow(hwnd)) return false;
    SetLastError(0);
    LONG style = GetWindowLongW(hwnd, GWL_EXSTYLE);
    if (style == 0 && GetLastError() != 0) return false;
    SetLastError(0);
    if (SetWindowLongW(hwnd, GWL_EXSTYLE, style | WS_EX_LAYERED | WS_EX_TRANSPARENT | WS_EX_TOOLWINDOW) == 0 &&
        GetLastError() != 0)
        return false;
    return SetLayeredWindowAttributes(hwnd, 0, static_cast<BYTE>(alpha), LWA_ALPHA) != 0;
}

}  // namespace quindra::platform

namespace quindra::platform {

void present_dialog(std::uintptr_t native_window) {
    HWND hwnd = reinterpret_cast<HWND>(native_window);
    if (!hwnd || !IsWindow(hwnd)) return;
    const LONG ex = GetWindowLongW(hwnd, GWL_EXSTYLE);
    if (!(ex & WS_EX_APPWINDOW)) SetWindowLongW(hwnd, GWL_EXSTYLE, (ex | WS_EX_APPWINDOW) & ~WS_EX_TOOLWINDOW);
    if (!IsWindowVisible(hwnd) || win32::bring_forward(hwnd)) return;
    SetFocus(hwnd);
    if (GetForegroundWindow() != hwnd) {
        // Refused: the taskbar button flashes until the user looks.
        FLASHWINFO fi{sizeof fi, hwnd, FLASHW_ALL | FLASHW_TIMERNOFG, 0, 0};
        FlashWindowEx(&fi);
    }
}

std::string foreground_monitor() {
    HWND w = GetForegroundWindow();
    if (!w) return {};
    HMONITOR m = MonitorFromWindow(w, MONITOR_DEFAULTTONULL);
    if (!m) return {};
    MONITORINFOEXW info{};
    info.cbSize = sizeof info;
    if (!GetMonitorInfoW(m, &info)) return {};
    return win32::narrow(std::wstring(info.szDevice));
}

// The overlay is a layered window with one alpha for the whole window
// (make_click_through); its rounded shape comes from a window region.
bool compositing_active() { return false; }

// The layered top-most window never takes the focus: no surface of our own.
bool overlay_surface_available() { return false; }
int overlay_surface_scale() { return 1; }
bool overlay_surface_show(const std::uint32_t*, int, int, int, int, int) { return false; }
void overlay_surface_hide() {}

}  // namespace quindra::platform
