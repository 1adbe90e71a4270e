// Shared libraries loaded at run time, for what the program needs only now
// and then (ONNX Runtime, while the speech detector works), or only after
// start-up (libcurl and its TLS library, which no step before the tray icon
// needs).
#pragma once

#include <stdexcept>
#include <string>

namespace quindra::platform {

class LibraryError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Loads the library `file_name` (libonnxruntime.so.1, onnxruntime.dll) from
// the program's own folder, where it is shipped, else from the system's
// search path. Throws LibraryError with the system's reason; on Windows a
// missing Microsoft Visual C++ runtime is named, with where to get it.
void* load_library(const std::string& file_name);

// The file name of libcurl as this system has it: the soname of the
// system's libcurl with OpenSSL (libcurl.so.4) on Linux, the DLL shipped
// beside the program (libcurl.dll) on Windows.
const char* curl_library_name();

// The address of `name` in a loaded library; nullptr when it has none.
void* library_symbol(void* library, const char* name);

// Lets the library go; its code and data leave the process once no other
// user holds it.
void unload_library(void* library);

// Tells the user of a failure that ends start-up where the log alone may go
// unseen: on Windows a message box (the program has no console); elsewhere
// nothing beyond the log line the caller writes.
void tell_start_up_failure(const std::string& title, const std::string& text);

}  // namespace quindra::platform
