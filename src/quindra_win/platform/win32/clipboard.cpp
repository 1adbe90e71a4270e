// The clipboard on Windows: text as CF_UNICODETEXT; a save keeps every
// format held in global memory (the GDI-handle formats, which Windows
// synthesises from their memory forms, are left to it).
//
// Writing needs an owner window: with none, EmptyClipboard leaves the
// clipboard ownerless and SetClipboardData fails. The owner is a hidden
// message-only window on a thread of its own that keeps pumping messages, so
// another program emptying the clipboard (which sends WM_DESTROYCLIPBOARD to
// the owner) never waits on us. Another process may hold the clipboard open
// for a moment: opening is retried briefly before it counts as a failure.
#include "quindra_win/platform/clipboard.h"

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <vector>
#include <mutex>
#include <thread>

#include "quindra_win/platform/win32/win32_common.h"

namespace quindra::platform {

namespace {

constexpr int OPEN_ATTEMPTS = 25;
constexpr DWORD OPEN_RETRY_MS = 10;

std::mutex g_owner_mutex;
HWND g_owner = nullptr;
// The clipboard's sequence number after our last write; another program's
// write changes it.
std::atomic<DWORD> g_our_sequence{0};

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

// Puts a small registered format beside our content that tells clipboard
// history (Win+V), the cloud clipboard and clipboard monitors to leave it out:
// a dictation passes through the clipboard only on its way to the window, and
// a restore puts back what the user already had. Inside an open clipboard.
void mark_private(const wchar_t* format_name, const void* data, size_t size) {
    UINT format = RegisterClipboardFormatW(format_name);
    if (!format) return;
    HGLOBAL block = GlobalAlloc(GMEM_MOVEABLE, size ? size : 1);
    if (!block) return;
    if (void* dst = GlobalLock(block)) {
        if (size) std::memcpy(dst, data, size);
        GlobalUnlock(block);
        if (SetClipboardData(format, block)) return;
    }
    GlobalFree(block);
}

void mark_write_private() {
    const DWORD no = 0;
    mark_private(L"ExcludeClipboardContentFromMonitorProcessing", nullptr, 0);
    mark_private(L"CanIncludeInClipboardHistory", &no, sizeof no);
    mark_private(L"CanUploadToCloudClipboard", &no, sizeof no);
}

// Notes the clipboard's sequence number once the clipboard is closed again
// after a write of ours (declared before the OpenClipboardScope).
struct NoteOurWrite {
    ~NoteOurWrite() { g_our_sequence = GetClipboardSequenceNumber(); }
};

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
    NoteOurWrite note;
    OpenClipboardScope open(owner_window());
    if (!EmptyClipboard()) throw ClipboardError(win32::error_text("cannot empty the clipboard"));
    if (wide.empty()) {
        return;
    }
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
    mark_write_private();
}

namespace {

// Formats whose data is a GDI handle or that only the owner can draw: not
// copyable as memory.
bool copyable(UINT format) {
    switch (format) {
        case CF_BITMAP:
        case CF_METAFILEPICT:
        case CF_PALETTE:
        case CF_ENHMETAFILE:
        case CF_OWNERDISPLAY:
        case CF_DSPBITMAP:
        case CF_DSPMETAFILEPICT:
        case CF_DSPENHMETAFILE:
            return false;
        default:
            return !(format >= CF_GDIOBJFIRST && format <= CF_GDIOBJLAST);
    }
}

std::string format_name(UINT format) {
    wchar_t name[256];
    int n = format >= 0xC000 ? GetClipboardFormatNameW(format, name, 256) : 0;
    return n > 0 ? win32::narrow(name, static_cast<size_t>(n)) : "#" + std::to_string(format);
}

UINT format_id(const std::string& name) {
    if (!name.empty() && name[0] == '#') return static_cast<UINT>(std::strtoul(name.c_str() + 1, nullptr, 10));
    return RegisterClipboardFormatW(win32::widen(name).c_str());
}

// Empties the clipboard and puts `content` on it, inside an open clipboard.
void put_formats(const ClipboardContent& content) {
    if (!EmptyClipboard()) throw ClipboardError(win32::error_text("cannot empty the clipboard"));
    for (const auto& f : content.formats) {
        UINT id = format_id(f.name);
        if (!id || !copyable(id)) continue;
        HGLOBAL block = GlobalAlloc(GMEM_MOVEABLE, f.data.size() ? f.data.size() : 1);
        if (!block) throw ClipboardError(win32::error_text("cannot allocate the clipboard's content"));
        void* dst = GlobalLock(block);
        if (!dst) {
            GlobalFree(block);
            throw ClipboardError(win32::error_text("cannot lock the clipboard's content"));
        }
        std::memcpy(dst, f.data.data(), f.data.size());
        GlobalUnlock(block);
        if (!SetClipboardData(id, block)) {
            DWORD error = GetLastError();
            GlobalFree(block);
            throw ClipboardError(win32::error_text("cannot put the content on the clipboard", error));
        }
    }
    if (!content.formats.empty()) mark_write_private();
}

}  // namespace

ClipboardContent clipboard_save(size_t cap_bytes) {
    OpenClipboardScope open(owner_window());
    ClipboardContent c;
    for (UINT id = EnumClipboardFormats(0); id; id = EnumClipboardFormats(id)) {
        if (!copyable(id)) continue;
        HANDLE data = GetClipboardData(id);
        if (!data) continue;
        size_t size = GlobalSize(data);
        const void* src = GlobalLock(data);
        if (!src) continue;
        c.total_bytes += size;
        if (c.total_bytes <= cap_bytes)
            c.formats.push_back({format_name(id), "", 8, std::string(static_cast<const char*>(src), size)});
        GlobalUnlock(data);
    }
    if (c.total_bytes > cap_bytes) {
        // Over the cap: the text alone.
        c.text_only = true;
        std::vector<ClipboardFormat> text;
        for (auto& f : c.formats)
            if (f.name == "#" + std::to_string(CF_UNICODETEXT)) text.push_back(std::move(f));
        c.formats = std::move(text);
        if (c.formats.empty() && IsClipboardFormatAvailable(CF_UNICODETEXT)) {
            if (HANDLE data = GetClipboardData(CF_UNICODETEXT)) {
                if (const void* src = GlobalLock(data)) {
                    c.formats.push_back({format_name(CF_UNICODETEXT), "", 8,
                                         std::string(static_cast<const char*>(src), GlobalSize(data))});
                    GlobalUnlock(data);
                }
            }
        }
    }
    return c;
}

void clipboard_put(const ClipboardContent& content) {
    NoteOurWrite note;
    OpenClipboardScope open(owner_window());
    put_formats(content);
}

bool clipboard_restore(const ClipboardContent& saved) {
    // Another program wrote since our last write: theirs stays.
    if (GetClipboardSequenceNumber() != g_our_sequence.load()) return false;
    NoteOurWrite note;
    OpenClipboardScope open(owner_window());
    put_formats(saved);
    return true;
}

// Windows has no PRIMARY selection.
std::string primary_get_text() { return ""; }
// Windows does not tell when another program reads the clipboard (delayed
// rendering would, at the cost of serving every read from our window): the
// whole time is waited.
void clipboard_expect_paste() {}
bool clipboard_wait_pasted(std::chrono::milliseconds limit) {
    std::this_thread::sleep_for(limit);
    return false;
}
void primary_expect_paste() {}
bool primary_wait_pasted(std::chrono::milliseconds limit) {
    std::this_thread::sleep_for(limit);
    return false;
}

void primary_set_text(const std::string&) {}
ClipboardContent primary_save(size_t) { return {}; }
void primary_put(const ClipboardContent&) {}
bool primary_restore(const ClipboardContent&) { return true; }

bool clipboard_handoff(int) {
    // Text placed with SetClipboardData belongs to the system and stays on
    // the clipboard after the process ends; nothing has to be handed over.
    std::lock_guard lock(g_owner_mutex);
    return g_owner && GetClipboardOwner() == g_owner;
}

}  // namespace quindra::platform
