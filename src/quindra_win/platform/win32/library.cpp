// Run-time loading on Windows: LoadLibraryEx from the program's folder, with
// the library's own dependencies looked up there and in the system folder.
#include <windows.h>

#include <string>
#include <vector>

#include "quindra_win/platform/library.h"
#include "quindra_win/platform/win32/win32_common.h"

namespace quindra::platform {

namespace {

// Cuts the running program's full path at its last separator, so C:\Apps\q.exe gives C:\Apps with
// no trailing backslash. Empty when the path cannot be read.
std::wstring program_folder() {
    std::vector<wchar_t> buf(32768);
    const DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    std::wstring path(buf.data(), n);
    const auto cut = path.find_last_of(L"\\/");
    return cut == std::wstring::npos ? std::wstring() : path.substr(0, cut);
}

// The Microsoft Visual C++ 2015-2022 runtime that ONNX Runtime is built
// against; not part of Windows itself.
const wchar_t* const VC_RUNTIME[] = {L"MSVCP140.dll", L"MSVCP140_1.dll", L"VCRUNTIME140.dll",
                                     L"VCRUNTIME140_1.dll"};

// Tries to load each runtime DLL and joins the names that fail with commas; an empty result means
// all of them loaded.
std::string missing_vc_runtime() {
    std::string missing;
    for (const wchar_t* dll : VC_RUNTIME) {
        HMODULE h = LoadLibraryExW(dll, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32 | LOAD_LIBRARY_SEARCH_APPLICATION_DIR);
        if (h) {
            // The load was only a test, so the reference it took is given back.
            FreeLibrary(h);
            continue;
        }
        if (!missing.empty()) missing += ", ";
        missing += win32::narrow(std::wstring(dll));
    }
    return missing;
}

}  // namespace

void* load_library(const std::string& file_name) {
    const std::wstring folder = program_folder();
    const std::wstring name = win32::widen(file_name);
    const std::wstring path = folder.empty() ? name : folder + L"\\" + name;
    HMODULE h = LoadLibraryExW(path.c_str(), nullptr,
                               LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_DEFAULT_DIRS);
    if (h) return reinterpret_cast<void*>(h);
    // Read before missing_vc_runtime, whose own loads can overwrite the thread's last error; the
    // general message below still needs this one.
    const DWORD err = GetLastError();
    // Windows gives this code both when the file itself is absent and when a DLL it depends on is,
    // so the runtime is probed to tell the two apart.
    if (err == ERROR_MOD_NOT_FOUND) {
        const std::string missing = missing_vc_runtime();
        if (!missing.empty())
            throw LibraryError("Cannot load " + file_name + ": the Microsoft Visual C++ Redistributable for Visual "
                               "Studio 2015-2022 (x64) is not installed (missing " + missing +
                               "). Download and install it from https://aka.ms/vs/17/release/vc_redist.x64.exe, "
                               "then start Quindra again.");
    }
    throw LibraryError(win32::error_text("Cannot load " + file_name, err));
}

// curl's own CMake build names its DLL so (scripts/package-windows ships it).
const char* curl_library_name() { return "libcurl.dll"; }

// Null when the library is null or does not export the name.
void* library_symbol(void* library, const char* name) {
    if (!library) return nullptr;
    return reinterpret_cast<void*>(GetProcAddress(reinterpret_cast<HMODULE>(library), name));
}

// Pointers got from library_symbol must not be used once the last reference is released.
void unload_library(void* library) {
    if (library) FreeLibrary(reinterpret_cast<HMODULE>(library));
}

void tell_start_up_failure(const std::string& title, const std::string& text) {
    // Blocks until the user closes the box. It has no owner window, so the last two flags bring it
    // in front of other windows.
    MessageBoxW(nullptr, win32::widen(text).c_str(), win32::widen(title).c_str(),
                MB_OK | MB_ICONERROR | MB_SETFOREGROUND | MB_TOPMOST);
}

}  // namespace quindra::platform
