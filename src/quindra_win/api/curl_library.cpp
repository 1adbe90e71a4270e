// The curl functions the program uses, each a call through the address of the
// same function in libcurl, which is loaded at run time (curl_library.h).
//
// This file is compiled with hidden visibility (api/CMakeLists.txt): the
// definitions below never enter the program's dynamic symbol table, so
// libcurl's calls of its own functions, and every other library's, reach
// libcurl itself and never these.
#include "quindra_win/api/curl_library.h"

#include <curl/curl.h>

#include <atomic>
#include <cstdarg>
#include <exception>
#include <mutex>
#include <thread>

#include "quindra_win/api/groq_direct.h"
#include "quindra_win/platform/library.h"
#include "quindra_win/utils/log.h"

// Every curl function the program calls, but curl_easy_setopt and
// curl_easy_getinfo (variadic, forwarded by hand below):
// X(name, return type, parameters, arguments).
#define QUINDRA_CURL_FUNCTIONS(X)                                                                 \
    X(curl_global_init, CURLcode, (long flags), (flags))                                          \
    X(curl_version_info, curl_version_info_data*, (CURLversion stamp), (stamp))                   \
    X(curl_easy_init, CURL*, (), ())                                                              \
    X(curl_easy_cleanup, void, (CURL * handle), (handle))                                         \
    X(curl_easy_perform, CURLcode, (CURL * handle), (handle))                                     \
    X(curl_easy_strerror, const char*, (CURLcode code), (code))                                   \
    X(curl_slist_append, curl_slist*, (curl_slist * list, const char* text), (list, text))        \
    X(curl_slist_free_all, void, (curl_slist * list), (list))                                     \
    X(curl_mime_init, curl_mime*, (CURL * handle), (handle))                                      \
    X(curl_mime_free, void, (curl_mime * mime), (mime))                                           \
    X(curl_mime_addpart, curl_mimepart*, (curl_mime * mime), (mime))                              \
    X(curl_mime_name, CURLcode, (curl_mimepart * part, const char* name), (part, name))           \
    X(curl_mime_filename, CURLcode, (curl_mimepart * part, const char* name), (part, name))       \
    X(curl_mime_type, CURLcode, (curl_mimepart * part, const char* type), (part, type))           \
    X(curl_mime_data, CURLcode, (curl_mimepart * part, const char* data, size_t size),            \
      (part, data, size))                                                                         \
    X(curl_mime_data_cb, CURLcode,                                                                \
      (curl_mimepart * part, curl_off_t size, curl_read_callback read, curl_seek_callback seek,   \
       curl_free_callback free, void* arg),                                                       \
      (part, size, read, seek, free, arg))

namespace quindra {

namespace {

// CURLOPT_PROTOCOLS_STR, which the requests set, came with 7.85.0; an older
// libcurl would ignore it.
constexpr unsigned int OLDEST_VERSION = 0x075500;
constexpr const char* OLDEST_VERSION_TEXT = "7.85.0";

struct Curl {
#define QUINDRA_CURL_POINTER(name, ret, params, args) decltype(&::name) name = nullptr;
    QUINDRA_CURL_FUNCTIONS(QUINDRA_CURL_POINTER)
#undef QUINDRA_CURL_POINTER
    decltype(&::curl_easy_setopt) curl_easy_setopt = nullptr;
    decltype(&::curl_easy_getinfo) curl_easy_getinfo = nullptr;
    void* library = nullptr;
};

ServiceError cannot_load(const std::string& text) { return ServiceError(ServiceError::Kind::Connect, text); }

// Loads `file_name` and finds every function in it; throws when it cannot.
Curl open_curl(const std::string& file_name) {
    Curl c;
    try {
        c.library = platform::load_library(file_name);
    } catch (const platform::LibraryError& e) {
        throw cannot_load(e.what());
    }
    const char* missing = nullptr;
    auto find = [&](auto& fn, const char* name) {
        fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(platform::library_symbol(c.library, name));
        if (!fn && !missing) missing = name;
    };
#define QUINDRA_CURL_FIND(name, ret, params, args) find(c.name, #name);
    QUINDRA_CURL_FUNCTIONS(QUINDRA_CURL_FIND)
#undef QUINDRA_CURL_FIND
    find(c.curl_easy_setopt, "curl_easy_setopt");
    find(c.curl_easy_getinfo, "curl_easy_getinfo");
    if (missing) {
        platform::unload_library(c.library);
        throw cannot_load("Cannot load " + file_name + ": it has no function " + missing + ", so it is no libcurl");
    }
    const curl_version_info_data* v = c.curl_version_info(CURLVERSION_NOW);
    if (!v || v->version_num < OLDEST_VERSION) {
        const std::string version = v && v->version ? v->version : "unknown";
        platform::unload_library(c.library);
        throw cannot_load("Cannot load " + file_name + ": it is libcurl " + version + ", and " +
                          OLDEST_VERSION_TEXT + " or newer is needed");
    }
    return c;
}

std::mutex g_loading;
Curl g_curl;
std::atomic<const Curl*> g_loaded{nullptr};

const Curl& loaded() {
    if (const Curl* c = g_loaded.load(std::memory_order_acquire)) return *c;
    load_curl();
    return *g_loaded.load(std::memory_order_acquire);
}

}  // namespace

void load_curl() {
    if (g_loaded.load(std::memory_order_acquire)) return;
    std::lock_guard lock(g_loading);
    if (g_loaded.load(std::memory_order_relaxed)) return;
    const std::string file_name = platform::curl_library_name();
    Curl c = open_curl(file_name);
    // The library stays loaded from here on, even when this fails: its TLS
    // library may have begun its own set-up.
    const CURLcode rc = c.curl_global_init(CURL_GLOBAL_DEFAULT);
    if (rc != CURLE_OK)
        throw cannot_load("Cannot initialise " + file_name + ": " + c.curl_easy_strerror(rc));
    g_curl = c;
    g_loaded.store(&g_curl, std::memory_order_release);
}

void load_curl_in_background() {
    std::thread([] {
        try {
            load_curl();
        } catch (...) {
            log_exception("HTTP client", std::current_exception());
        }
    }).detach();
}

void check_curl_library(const std::string& file_name) { platform::unload_library(open_curl(file_name).library); }

}  // namespace quindra

// ---- curl's own names ----------------------------------------------------------

extern "C" {

#define QUINDRA_CURL_FORWARD(name, ret, params, args) \
    ret name params { return quindra::loaded().name args; }
QUINDRA_CURL_FUNCTIONS(QUINDRA_CURL_FORWARD)
#undef QUINDRA_CURL_FORWARD

// The option's number tells the type of its value, as in curl's own
// curl_easy_setopt: CURLOPTTYPE_LONG, _OBJECTPOINT (strings, lists, the
// callbacks' data), _FUNCTIONPOINT, _OFF_T, _BLOB.
CURLcode curl_easy_setopt(CURL* handle, CURLoption option, ...) {
    const auto& curl = quindra::loaded();
    va_list ap;
    va_start(ap, option);
    CURLcode rc = CURLE_UNKNOWN_OPTION;
    if (option < CURLOPTTYPE_OBJECTPOINT) rc = curl.curl_easy_setopt(handle, option, va_arg(ap, long));
    else if (option < CURLOPTTYPE_FUNCTIONPOINT) rc = curl.curl_easy_setopt(handle, option, va_arg(ap, void*));
    else if (option < CURLOPTTYPE_OFF_T) rc = curl.curl_easy_setopt(handle, option, va_arg(ap, void (*)()));
    else if (option < CURLOPTTYPE_BLOB) rc = curl.curl_easy_setopt(handle, option, va_arg(ap, curl_off_t));
    else if (option < CURLOPTTYPE_BLOB + 10000) rc = curl.curl_easy_setopt(handle, option, va_arg(ap, curl_blob*));
    va_end(ap);
    return rc;
}

// Every CURLINFO_ takes a pointer to where the value goes.
CURLcode curl_easy_getinfo(CURL* handle, CURLINFO info, ...) {
    const auto& curl = quindra::loaded();
    va_list ap;
    va_start(ap, info);
    void* out = va_arg(ap, void*);
    va_end(ap);
    return curl.curl_easy_getinfo(handle, info, out);
}

}  // extern "C"
