// Process-wide facilities on Linux: the X display check, ALSA's and JACK's
// diagnostics, glibc's heap trimming and OpenSSL's certificate stores (of
// the OpenSSL that the run-time loaded libcurl brings).
#include "quindra_win/platform/system.h"
#include "quindra_win/platform/library.h"
#include "quindra_win/platform/wayland/wayland.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <malloc.h>

#include <curl/curl.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>
#include <tuple>

namespace quindra::platform {

namespace {

void quiet_alsa(const char*, int, const char*, int, const char*, ...) {}
void quiet_jack(const char*) {}

// OpenSSL 3 takes tens of milliseconds to parse a CA bundle (the system's
// holds well over a hundred certificates), and curl would parse it again for
// every fresh handle, that is for every request. So each bundle is loaded
// once into a certificate store that all handles share; verification of the
// peer and its host name is unchanged.
struct CaSource {
    std::string file;
    std::string dir;
    bool operator<(const CaSource& o) const { return std::tie(file, dir) < std::tie(o.file, o.dir); }
};

// The OpenSSL functions of the shared store, from the OpenSSL that the loaded
// libcurl itself uses (a library of its own, loaded with it), so that the
// store and curl's SSL_CTX come from one copy of OpenSSL.
struct OpenSsl {
    decltype(&::X509_STORE_new) store_new = nullptr;
    decltype(&::X509_STORE_load_file) load_file = nullptr;
    decltype(&::X509_STORE_load_path) load_path = nullptr;
    decltype(&::X509_STORE_free) store_free = nullptr;
    decltype(&::SSL_CTX_set1_cert_store) set1_cert_store = nullptr;
};

template <typename Fn>
bool find_symbol(void* library, Fn& fn, const char* name) {
    fn = reinterpret_cast<Fn>(library_symbol(library, name));
    return fn != nullptr;
}

// Whether curl's TLS is OpenSSL, whose SSL_CTX the context callback receives,
// with the functions the store needs; nullptr when it is not. Called only
// once a request has loaded libcurl: the library is found again, not loaded.
const OpenSsl* curl_openssl() {
    static const OpenSsl* const found = []() -> const OpenSsl* {
        const curl_version_info_data* v = curl_version_info(CURLVERSION_NOW);
        if (!v || !v->ssl_version || std::strncmp(v->ssl_version, "OpenSSL/", 8) != 0) return nullptr;
        void* curl = nullptr;
        try {
            curl = load_library(curl_library_name());  // kept, as curl's own reference is
        } catch (const LibraryError&) {
            return nullptr;
        }
        // A library's symbols include those of the libraries it needs.
        static OpenSsl ssl;
        if (!find_symbol(curl, ssl.store_new, "X509_STORE_new") || !find_symbol(curl, ssl.load_file, "X509_STORE_load_file") ||
            !find_symbol(curl, ssl.load_path, "X509_STORE_load_path") || !find_symbol(curl, ssl.store_free, "X509_STORE_free") ||
            !find_symbol(curl, ssl.set1_cert_store, "SSL_CTX_set1_cert_store"))
            return nullptr;
        return &ssl;
    }();
    return found;
}

// The shared store for `src`, loaded on first use; nullptr when it cannot be
// loaded (not remembered, so a repaired file is picked up).
X509_STORE* shared_store(const OpenSsl& ssl, const CaSource& src) {
    static std::mutex m;
    static std::map<CaSource, X509_STORE*> stores;  // kept for the process's life
    std::lock_guard lock(m);
    auto it = stores.find(src);
    if (it != stores.end()) return it->second;
    X509_STORE* store = ssl.store_new();
    if (!store) return nullptr;
    bool ok = !src.file.empty() || !src.dir.empty();
    if (ok && !src.file.empty()) ok = ssl.load_file(store, src.file.c_str()) == 1;
    if (ok && !src.dir.empty()) ok = ssl.load_path(store, src.dir.c_str()) == 1;
    if (!ok) {
        ssl.store_free(store);
        return nullptr;
    }
    stores.emplace(src, store);
    return store;
}

CURLcode use_store(CURL*, void* ssl_ctx, void* store) {
    // The context takes a reference of its own; the store outlives it.
    curl_openssl()->set1_cert_store(static_cast<SSL_CTX*>(ssl_ctx), static_cast<X509_STORE*>(store));
    return CURLE_OK;
}

}  // namespace

std::optional<std::string> desktop_unreachable() {
    auto set = [](const char* name) {
        const char* v = std::getenv(name);
        return v && *v;
    };
    const char* qpa = std::getenv("QT_QPA_PLATFORM");
    if (qpa && *qpa && std::string(qpa).rfind("xcb", 0) != 0 && std::string(qpa).rfind("wayland", 0) != 0)
        return std::nullopt;  // offscreen and the like need no desktop
    if (set("DISPLAY") || set("WAYLAND_DISPLAY")) return std::nullopt;
    return std::string("Quindra needs an X11 or Wayland desktop session");
}

void choose_toolkit_platform() {
    const char* qpa = std::getenv("QT_QPA_PLATFORM");
    const char* display = std::getenv("DISPLAY");
    if ((!qpa || !*qpa) && display && *display) setenv("QT_QPA_PLATFORM", "xcb", 1);
}

void quiet_audio_libraries() {
    // ALSA, where a library of the process has loaded it (PortAudio does),
    // prints its configuration and device errors through this handler. Not
    // linked: the program's own audio goes through the sound server.
    using AlsaHandler = void (*)(const char*, int, const char*, int, const char*, ...);
    using SetAlsaFn = int (*)(AlsaHandler);
    if (auto fn = reinterpret_cast<SetAlsaFn>(dlsym(RTLD_DEFAULT, "snd_lib_error_set_handler"))) fn(&quiet_alsa);
    // Never start a JACK server while probing; and JACK's own messages
    // ("Cannot connect to server socket ...") go through these functions of
    // the library PortAudio loads.
    if (!std::getenv("JACK_NO_START_SERVER")) setenv("JACK_NO_START_SERVER", "1", 1);
    using SetFn = void (*)(void (*)(const char*));
    for (const char* name : {"jack_set_error_function", "jack_set_info_function"}) {
        if (auto fn = reinterpret_cast<SetFn>(dlsym(RTLD_DEFAULT, name))) fn(&quiet_jack);
    }
}

void release_free_memory() { malloc_trim(0); }

void keep_heap_small() {
    // A fixed threshold: glibc otherwise raises it each time a large mapped
    // block is freed, and later large blocks then land in the heap.
    mallopt(M_MMAP_THRESHOLD, 64 * 1024);
}

bool use_shared_ca_store(void* curl, const std::string& file, const std::string& dir) {
    const OpenSsl* ssl = curl_openssl();
    if (!ssl) return false;
    X509_STORE* store = shared_store(*ssl, {file, dir});
    auto* c = static_cast<CURL*>(curl);
    if (!store || curl_easy_setopt(c, CURLOPT_SSL_CTX_FUNCTION, use_store) != CURLE_OK ||
        curl_easy_setopt(c, CURLOPT_SSL_CTX_DATA, store) != CURLE_OK)
        return false;
    return true;
}

bool is_system_noise(const std::string&) { return false; }

// The toolkit's desktop file name ("quindra") names us to the desktop.
void set_application_id(const std::string&) {}

// A fault already ends the process here (the default action of its signal).
void end_process_on_crash() {}

namespace {
int g_signal_pipe[2] = {-1, -1};

void on_signal(int sig) {
    const int saved = errno;
    const unsigned char b = static_cast<unsigned char>(sig);
    [[maybe_unused]] ssize_t w = ::write(g_signal_pipe[1], &b, 1);
    errno = saved;
}
}  // namespace

void on_termination_request(std::function<void(const char* name)> handler) {
    if (g_signal_pipe[0] >= 0 || ::pipe2(g_signal_pipe, O_CLOEXEC) != 0) return;
    ::fcntl(g_signal_pipe[1], F_SETFL, O_NONBLOCK);
    std::thread([handler = std::move(handler)] {
        for (;;) {
            unsigned char b = 0;
            ssize_t r = ::read(g_signal_pipe[0], &b, 1);
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) return;
            handler(b == SIGTERM ? "SIGTERM" : b == SIGINT ? "SIGINT" : "SIGHUP");
        }
    }).detach();
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) ::sigaction(sig, &sa, nullptr);
}

void keep_memory_private() {
    // KWin tells a Wayland client by its /proc/PID/exe when it connects, and
    // grants fake input only then; a process that is no longer dumpable
    // hides that link even from its own user. So the compositor connection
    // is made first.
    const char* wl = std::getenv("WAYLAND_DISPLAY");
    if (wl && *wl) (void)wayland::connected();
    ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
    struct rlimit none {0, 0};
    ::setrlimit(RLIMIT_CORE, &none);
}

bool make_folder_private(const std::filesystem::path& dir, std::string* problem) {
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        if (problem) *problem = std::strerror(errno);
        return false;
    }
    struct stat st {};
    bool ok = ::fstat(fd, &st) == 0;
    if (ok && st.st_uid == ::geteuid() && (st.st_mode & 077) != 0) ok = ::fchmod(fd, 0700) == 0;
    if (!ok && problem) *problem = std::strerror(errno);
    ::close(fd);
    return ok;
}

}  // namespace quindra::platform
