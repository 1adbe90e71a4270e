// Process-wide facilities on Windows.
#include "quindra_win/platform/system.h"

#include "quindra_win/platform/win32/win32_common.h"

#include <malloc.h>

namespace quindra::platform {

// The desktop is always there for a program started in a user's session.
std::optional<std::string> desktop_unreachable() { return std::nullopt; }

// PortAudio's Windows host APIs (MME, WASAPI, WDM-KS) print nothing.
void quiet_audio_libraries() {}

// The C runtime's heap hands its free blocks back.
void release_free_memory() { _heapmin(); }

// curl's Schannel reads a bundle into a store of its own for each handle
// (a handful of certificates here) and uses the system's store otherwise.
bool use_shared_ca_store(void*, const std::string&, const std::string&) { return false; }

namespace {

bool running_under_wine() {
    static const bool yes = [] {
        HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
        return ntdll && GetProcAddress(ntdll, "wine_get_version") != nullptr;
    }();
    return yes;
}

}  // namespace

// What Qt's Windows platform plugin reports about calls that Wine does not
// implement. On Windows itself these would be worth reading, so they are
// kept there.
bool is_system_noise(const std::string& message) {
    if (!running_under_wine()) return false;
    static const char* const wine_only[] = {
        "SetProcessDpiAwarenessContext(",
        "EnableNonClientDpiScaling() failed",
        "QPixmap::fromWinHICON(), failed to GetIconInfo()",
    };
    for (const char* prefix : wine_only)
        if (message.rfind(prefix, 0) == 0) return true;
    return false;
}

}  // namespace quindra::platform
