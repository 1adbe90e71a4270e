// The clipboard on Windows, as CF_UNICODETEXT.
//
// Writing needs an owner window: with none, EmptyClipboard leaves the
// clipboard ownerless and SetClipboardData fails. The owner is a hidden
// message-only window on a thread of its own that keeps pumping messages, so
// another program emptying the clipboard (which sends WM_DESTROYCLIPBOARD to
// the owner) never waits on us. Another process may hold the clipboard open
// for a moment: opening is retried briefly before it counts as a failure.
#include "quindra_win/platform/clipboard.h"

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "quindra_win/platform/win32/win32_common.h"

namespace quindra::platform {

namespace {

constexpr int OPEN_ATTEMPTS = 25;
constexpr DWORD OPEN_RETRY_MS = 10;

std::mutex g_owner_mutex;
HWND g_owner = nullptr;

HWND owner_window() {
    std::unique_lock lock(g_owner_mutex);
    if (g_owner) return g_owner;
    std::condition_variable ready;
    bool done = false;
    DWORD error = 0;
    std::thread([&] {
        HWND hwnd = CreateWindowExW(0, L"STATIC", L"Quindra clipboard", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                    GetModuleHandleW(nullptr), nullptr);
        {
            std::lock_guard inner(g_owner_mutex);
            g_owner = hwnd;
            error = hwnd ? 0 : GetLastError();
            done = true;
        }
        ready.notify_all();
        if (!hwnd) return;
        MSG msg;
        while (GetMessageW(&msg, nullptr, 0, 0) > 0) DispatchMessageW(&msg);
    }).detach();
    ready.wait(lock, [&] { return done; });
    if (!g_owner) throw ClipboardError(win32::error_text("cannot create the clipboard's owner window", error));
    return g_owner;
}

// Opens the clipboard for the calling thread; closes it when it goes.
class OpenClipboardScope {
public:
    explicit OpenClipboardScope(HWND owner) {
        DWORD error = 0;
        for (int i = 0; i < OPEN_ATTEMPTS; ++i) {
            if (OpenClipboard(owner)) return;
            error = GetLastError();
            Sleep(OPEN_RETRY_MS);
        }
        throw ClipboardError(win32::error_text("the clipboard is held by another program", error));
    }
    ~OpenClipboardScope() { CloseClipboard(); }
    OpenClipboardScope(const OpenClipboardScope&) = delete;
    OpenClipboardScope& operator=(const OpenClipboardScope&) = delete;
};

}  // namespace

std::string clipboard_get_text() {
    OpenClipboardScope open(owner_window());
    if (!IsClipboardFormatAvailable(CF_UNICODETEXT)) return {};
    HANDLE data = GetClipboardData(CF_UNICODETEXT);
    if (!data) throw ClipboardError(win32::error_text("cannot read the clipboard's text"));
    const auto* text = static_cast<const wchar_t*>(GlobalLock(data));
    if (!text) throw ClipboardError(win32::error_text("cannot lock the clipboard's text"));
    // The text ends at its NUL, or at the end of the block if a careless
    // writer left the NUL out.
    size_t max = GlobalSize(data) / sizeof(wchar_t);
    size_t n = 0;
    while (n < max && text[n] != L'\0') ++n;
    std::string out = win32::narrow(text, n);
    GlobalUnlock(data);
    return out;
}

void clipboard_set_text(const std::string& text) {
    std::wstring wide = win32::widen(text);
    OpenClipboardScope open(owner_window());
    if (!EmptyClipboard()) throw ClipboardError(win32::error_text("cannot empty the clipboard"));
    if (wide.empty()) return;
    size_t bytes = (wide.size() + 1) * sizeof(wchar_t);
    HGLOBAL block = GlobalAlloc(GMEM_MOVEABLE, bytes);
    if (!block) throw ClipboardError(win32::error_text("cannot allocate the clipboard's text"));
    void* dst = GlobalLock(block);
    if (!dst) {
        GlobalFree(block);
        throw ClipboardError(win32::error_text("cannot lock the clipboard's text"));
    }
    std::memcpy(dst, wide.c_str(), bytes);
    GlobalUnlock(block);
    if (!SetClipboardData(CF_UNICODETEXT, block)) {
        DWORD error = GetLastError();
        GlobalFree(block);  // still ours when the call failed
        throw ClipboardError(win32::error_text("cannot put the text on the clipboard", error));
    }
}

// Windows has no PRIMARY selection.
std::string primary_get_text() { return ""; }
void primary_set_text(const std::string&) {}

bool clipboard_handoff(int) {
    // Text placed with SetClipboardData belongs to the system and stays on
    // the clipboard after the process ends; nothing has to be handed over.
    std::lock_guard lock(g_owner_mutex);
    return g_owner && GetClipboardOwner() == g_owner;
}

}  // namespace quindra::platform
