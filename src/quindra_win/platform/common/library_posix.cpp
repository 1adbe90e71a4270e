// Run-time loading on POSIX systems: dlopen from the program's folder.
#include <dlfcn.h>
#include <unistd.h>

#include <filesystem>
#include <system_error>

#include "quindra_win/platform/library.h"

namespace quindra::platform {

namespace {

std::filesystem::path program_folder() {
    std::error_code ec;
    const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    // A failed read of the link gives an empty path, which makes load_library skip the folder
    // beside the program.
    return ec ? std::filesystem::path() : exe.parent_path();
}

}  // namespace

void* load_library(const std::string& file_name) {
    const std::filesystem::path folder = program_folder();
    std::string first_error;
    if (!folder.empty()) {
        const std::filesystem::path beside = folder / file_name;
        std::error_code ec;
        if (std::filesystem::exists(beside, ec)) {
            // RTLD_NOW makes an unresolved function fail here, not at its first call.
            if (void* h = dlopen(beside.c_str(), RTLD_NOW | RTLD_LOCAL)) return h;
            // Read before the next dlopen, which would replace the message.
            const char* e = dlerror();
            first_error = e ? e : "cannot be loaded";
        }
    }
    // The run path of the program (tests, benchmarks) and the system's.
    if (void* h = dlopen(file_name.c_str(), RTLD_NOW | RTLD_LOCAL)) return h;
    const char* e = dlerror();
    // The error of a copy found beside the program wins, since the second attempt's "not found"
    // would hide why that copy failed.
    throw LibraryError("Cannot load " + file_name + ": " +
                       (first_error.empty() ? std::string(e ? e : "not found") : first_error));
}

const char* curl_library_name() { return "libcurl.so.4"; }

// A null handle must not reach dlsym, where glibc takes it as RTLD_DEFAULT and searches the whole
// process.
void* library_symbol(void* library, const char* name) { return library ? dlsym(library, name) : nullptr; }

void unload_library(void* library) {
    if (library) dlclose(library);
}

void tell_start_up_failure(const std::string&, const std::string&) {}

}  // namespace quindra::platform
