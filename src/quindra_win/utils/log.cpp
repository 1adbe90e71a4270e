#include "quindra_win/utils/log.h"
#include "quindra_win/platform/guard.h"

#include <fcntl.h>
#include <signal.h>
#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#include <io.h>
#include <sys/stat.h>
#else
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cxxabi.h>
#include <mutex>
#include <thread>
#include <typeinfo>

namespace quindra {

namespace {

std::mutex g_write_mutex;
// The standard error the program had before the log took it over.
int g_terminal_fd = -1;

#ifdef _WIN32
// The C runtime's descriptor calls, under their POSIX names.
constexpr int STDOUT_FD = 1, STDERR_FD = 2;
int sys_write(int fd, const void* p, size_t n) { return ::_write(fd, p, static_cast<unsigned>(n)); }
int sys_read(int fd, void* p, size_t n) { return ::_read(fd, p, static_cast<unsigned>(n)); }
int sys_dup2(int from, int to) { return ::_dup2(from, to); }
int sys_dup(int fd) { return ::_dup(fd); }
int sys_close(int fd) { return ::_close(fd); }
#else
constexpr int STDOUT_FD = STDOUT_FILENO, STDERR_FD = STDERR_FILENO;
ssize_t sys_write(int fd, const void* p, size_t n) { return ::write(fd, p, n); }
ssize_t sys_read(int fd, void* p, size_t n) { return ::read(fd, p, n); }
int sys_dup2(int from, int to) { return ::dup2(from, to); }
int sys_dup(int fd) { return ::fcntl(fd, F_DUPFD_CLOEXEC, 3); }
int sys_close(int fd) { return ::close(fd); }
#endif

void write_all(int fd, const char* data, size_t n) {
    while (n > 0) {
        auto w = sys_write(fd, data, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            return;
        }
        data += w;
        n -= static_cast<size_t>(w);
    }
}

// Length of the UTF-8 sequence starting with `b`, 0 when `b` cannot start one.
int seq_len(unsigned char b) {
    if (b < 0x80) return 1;
    if (b >= 0xC2 && b <= 0xDF) return 2;
    if (b >= 0xE0 && b <= 0xEF) return 3;
    if (b >= 0xF0 && b <= 0xF4) return 4;
    return 0;
}

bool valid_seq(const unsigned char* p, int n) {
    for (int i = 1; i < n; ++i)
        if ((p[i] & 0xC0) != 0x80) return false;
    if (n == 3) {
        if (p[0] == 0xE0 && p[1] < 0xA0) return false;   // overlong
        if (p[0] == 0xED && p[1] >= 0xA0) return false;  // surrogate
    }
    if (n == 4) {
        if (p[0] == 0xF0 && p[1] < 0x90) return false;
        if (p[0] == 0xF4 && p[1] >= 0x90) return false;
    }
    return true;
}

// The redirect: fds 1 and 2 write into a pipe; one reader thread turns what
// arrives into the file's form.
int g_pipe_read = -1;
int g_log_fd = -1;
std::thread* g_reader = nullptr;
std::atomic<bool> g_reader_done{false};
std::string g_carry;
bool g_last_cr = false;
std::mutex g_encode_mutex;

void pump(const char* buf, size_t n) {
    std::lock_guard lock(g_encode_mutex);
    std::string out = log_encode(std::string_view(buf, n), &g_carry, &g_last_cr);
    write_all(g_log_fd, out.data(), out.size());
}

void reader_loop() {
    char buf[8192];
    for (;;) {
        auto r = sys_read(g_pipe_read, buf, sizeof buf);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        pump(buf, static_cast<size_t>(r));
    }
    {
        std::lock_guard lock(g_encode_mutex);
        if (!g_carry.empty()) {
            std::string q(g_carry.size(), '?');
            g_carry.clear();
            write_all(g_log_fd, q.data(), q.size());
        }
    }
    g_reader_done = true;
}

// A crash must not lose what is still in the pipe.
void on_fatal_signal(int sig) {
    static const char msg[] = "Fatal signal received; the process ends.\n";
    write_all(STDERR_FD, msg, sizeof msg - 1);
#ifdef _WIN32
    // A pipe cannot be read here while the reader thread waits on it (the C
    // runtime and the system both serialise reads of one pipe end), but that
    // thread still runs: give it a moment to take the rest into the file.
    if (g_pipe_read >= 0) {
        auto h = reinterpret_cast<HANDLE>(_get_osfhandle(g_pipe_read));
        DWORD avail = 0;
        for (int i = 0; i < 100 && PeekNamedPipe(h, nullptr, 0, nullptr, &avail, nullptr) && avail > 0; ++i)
            Sleep(10);
        Sleep(20);
    }
#else
    // Drain it straight into the file (read and write are safe in a signal
    // handler).
    if (g_pipe_read >= 0 && g_log_fd >= 0) {
        int fl = fcntl(g_pipe_read, F_GETFL);
        fcntl(g_pipe_read, F_SETFL, fl | O_NONBLOCK);
        char buf[4096];
        for (;;) {
            auto r = sys_read(g_pipe_read, buf, sizeof buf);
            if (r <= 0) break;
            // Raw bytes: no allocation here; the line ends stay as written.
            for (decltype(r) i = 0; i < r; ++i) {
                if (buf[i] == '\n') write_all(g_log_fd, "\r\n", 2);
                else write_all(g_log_fd, buf + i, 1);
            }
        }
    }
#endif
    signal(sig, SIG_DFL);
    raise(sig);
}

std::string demangle(const char* name) {
    int status = 0;
    char* d = abi::__cxa_demangle(name, nullptr, nullptr, &status);
    std::string out = (status == 0 && d) ? d : name;
    std::free(d);
    return out;
}

}  // namespace

std::string log_encode(std::string_view bytes, std::string* carry, bool* last_was_cr) {
    std::string in = *carry;
    in.append(bytes);
    carry->clear();
    std::string out;
    out.reserve(in.size() + 16);
    const auto* p = reinterpret_cast<const unsigned char*>(in.data());
    size_t n = in.size(), i = 0;
    while (i < n) {
        unsigned char b = p[i];
        if (b == '\n') {
            if (!*last_was_cr) out += '\r';
            out += '\n';
            *last_was_cr = false;
            ++i;
            continue;
        }
        int len = seq_len(b);
        if (len == 0) {
            out += '?';
            *last_was_cr = false;
            ++i;
            continue;
        }
        if (i + static_cast<size_t>(len) > n) {
            // Incomplete at the end: keep it for the next chunk when what we
            // have so far could still be valid.
            bool ok = true;
            for (size_t k = i + 1; k < n; ++k)
                if ((p[k] & 0xC0) != 0x80) ok = false;
            if (ok) {
                carry->assign(in, i, n - i);
                break;
            }
            out += '?';
            *last_was_cr = false;
            ++i;
            continue;
        }
        if (!valid_seq(p + i, len)) {
            out += '?';
            *last_was_cr = false;
            ++i;
            continue;
        }
        out.append(in, i, static_cast<size_t>(len));
        *last_was_cr = (b == '\r');
        i += static_cast<size_t>(len);
    }
    return out;
}

std::string log_text(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 8);
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const size_t n = text.size();
    size_t i = 0;
    char hex[8];
    while (i < n && out.size() < LOG_VALUE_MAX) {
        unsigned char b = p[i];
        if (b < 0x20 || b == 0x7F) {
            switch (b) {
                case '\n': out += "\\n"; break;
                case '\r': out += "\\r"; break;
                case '\t': out += "\\t"; break;
                default:
                    std::snprintf(hex, sizeof hex, "\\x%02x", b);
                    out += hex;
            }
            ++i;
            continue;
        }
        if (b == 0xC2 && i + 1 < n && p[i + 1] >= 0x80 && p[i + 1] <= 0x9F) {  // C1 controls
            std::snprintf(hex, sizeof hex, "\\u%04x", p[i + 1]);
            out += hex;
            i += 2;
            continue;
        }
        int len = seq_len(b);
        if (len == 0 || i + static_cast<size_t>(len) > n) len = 1;  // the file's encoder makes it "?"
        out.append(text.substr(i, static_cast<size_t>(len)));
        i += static_cast<size_t>(len);
    }
    if (i < n) out += "\u2026 [" + std::to_string(n) + " bytes in all, cut]";
    return out;
}

void log_line(std::string_view line) {
    std::string s = log_text(line);
    s += '\n';
    std::lock_guard lock(g_write_mutex);
    std::fflush(stdout);
    write_all(STDOUT_FD, s.data(), s.size());
}

std::string exception_message(std::exception_ptr error) {
    try {
        if (error) std::rethrow_exception(error);
    } catch (const std::exception& e) {
        std::string what = e.what();
        if (!what.empty()) return what;
        return "unexpected failure (" + demangle(typeid(e).name()) + ")";
    } catch (...) {
        if (auto* t = abi::__cxa_current_exception_type()) return "unexpected failure (" + demangle(t->name()) + ")";
    }
    return "unexpected failure";
}

void log_exception(std::string_view where, std::exception_ptr error) {
    std::string s = "[Error] " + std::string(where) + ": " + exception_message(error);
    for (char& c : s)
        if (c == '\r' || c == '\n') c = ' ';
    s += "\n";
    std::lock_guard lock(g_write_mutex);
    std::fflush(stdout);
    std::fflush(stderr);
    write_all(STDERR_FD, s.data(), s.size());
}

// Exceptions caught by guarded() anywhere in the process go to the log.
namespace {
const bool g_exception_sink_set = (exception_sink.store(&log_exception, std::memory_order_release), true);
}  // namespace

namespace {

#ifndef _WIN32
// Opens the log without following a link and without blocking on a FIFO,
// and only when it is a regular file of ours with no other name (a hard
// link would let the truncation reach another file). Anything else is moved
// aside as "Quindra.log.corrupt" and a fresh file is made; `moved` then says
// what was found.
int open_log_file(const std::filesystem::path& file, std::string* moved) {
    for (int attempt = 0; attempt < 2; ++attempt) {
        int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0600);
        std::string what;
        if (fd < 0) {
            if (errno != ELOOP && errno != ENXIO && errno != EISDIR) return -1;
            what = errno == ELOOP ? "a symbolic link" : errno == EISDIR ? "a folder" : "not a regular file";
        } else {
            struct stat st {};
            if (::fstat(fd, &st) != 0) {
                ::close(fd);
                return -1;
            }
            if (!S_ISREG(st.st_mode)) what = "not a regular file";
            else if (st.st_uid != ::geteuid()) what = "owned by another user";
            else if (st.st_nlink != 1) what = "a file with more than one name (hard link)";
            if (what.empty()) {
                if (::ftruncate(fd, 0) != 0 || ::fchmod(fd, 0600) != 0) {
                    ::close(fd);
                    return -1;
                }
                ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
                return fd;
            }
            ::close(fd);
        }
        std::filesystem::path aside = file;
        aside += ".corrupt";
        if (::rename(file.c_str(), aside.c_str()) != 0) return -1;
        *moved = what;
    }
    errno = EEXIST;
    return -1;
}
#endif

}  // namespace

void close_terminal() {
    std::lock_guard lock(g_write_mutex);
    if (g_terminal_fd < 0) return;
    sys_close(g_terminal_fd);
    g_terminal_fd = -1;
}

void fatal_startup_error(std::string_view message) {
    log_line("ERROR: " + std::string(message));
    const bool ours = message.rfind("Quindra ", 0) == 0;
    terminal_line((ours ? "" : "Quindra: ") + std::string(message));
    flush_log_and_exit(1);
}

bool start_log_redirect(const std::filesystem::path& file, std::string* error) {
    std::string moved;
#ifdef _WIN32
    int fd = ::_wopen(file.c_str(), _O_WRONLY | _O_CREAT | _O_TRUNC | _O_BINARY | _O_NOINHERIT, _S_IREAD | _S_IWRITE);
#else
    int fd = open_log_file(file, &moved);
#endif
    if (fd < 0) {
        if (error) *error = "cannot open log file " + file.string() + ": " + std::strerror(errno);
        return false;
    }
    int p[2];
#ifdef _WIN32
    int piped = ::_pipe(p, 65536, _O_BINARY | _O_NOINHERIT);
#else
    int piped = ::pipe2(p, O_CLOEXEC);
#endif
    if (piped != 0) {
        if (error) *error = std::string("cannot create log pipe: ") + std::strerror(errno);
        sys_close(fd);
        return false;
    }
    std::fflush(stdout);
    std::fflush(stderr);
    g_terminal_fd = sys_dup(STDERR_FD);  // -1 when there was none
    g_log_fd = fd;
    g_pipe_read = p[0];
    sys_dup2(p[1], STDOUT_FD);
    sys_dup2(p[1], STDERR_FD);
    sys_close(p[1]);
#ifdef _WIN32
    // What libraries write to the process's standard handles lands there too.
    SetStdHandle(STD_OUTPUT_HANDLE, reinterpret_cast<HANDLE>(_get_osfhandle(STDOUT_FD)));
    SetStdHandle(STD_ERROR_HANDLE, reinterpret_cast<HANDLE>(_get_osfhandle(STDERR_FD)));
    // The C runtime buffers a pipe fully and has no line buffering.
    std::setvbuf(stdout, nullptr, _IONBF, 0);
#else
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
#endif
    std::setvbuf(stderr, nullptr, _IONBF, 0);
    g_reader = new std::thread(reader_loop);
#ifdef _WIN32
    for (int sig : {SIGSEGV, SIGABRT, SIGFPE, SIGILL}) signal(sig, on_fatal_signal);
#else
    for (int sig : {SIGSEGV, SIGABRT, SIGBUS, SIGFPE, SIGILL}) signal(sig, on_fatal_signal);
#endif
    if (!moved.empty())
        log_line("[Log] " + file.filename().string() + " was " + moved + "; moved it aside as " +
                 file.filename().string() + ".corrupt");
    return true;
}

void terminal_line(std::string_view line) {
    std::string s(line);
    s += '\n';
    std::lock_guard lock(g_write_mutex);
    const int fd = g_terminal_fd >= 0 ? g_terminal_fd : g_log_fd >= 0 ? -1 : STDERR_FD;
    if (fd < 0) return;  // let go of at the end of start-up, or never there
#ifdef _WIN32
    write_all(fd, s.data(), s.size());
#else
    // A terminal or pipe that has gone away must not end the process.
    sigset_t pipe_set, old;
    sigemptyset(&pipe_set);
    sigaddset(&pipe_set, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_set, &old);
    write_all(fd, s.data(), s.size());
    const timespec now{0, 0};
    while (sigtimedwait(&pipe_set, nullptr, &now) > 0) {
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
#endif
}

void flush_log_and_exit(int status) {
    {
        std::lock_guard lock(g_write_mutex);
        std::fflush(stdout);
        std::fflush(stderr);
    }
    if (g_reader) {
        // Closing our ends of the pipe lets the reader see the end of the data.
#ifdef _WIN32
        int devnull = ::_open("NUL", _O_WRONLY);
        SetStdHandle(STD_OUTPUT_HANDLE, nullptr);
        SetStdHandle(STD_ERROR_HANDLE, nullptr);
#else
        int devnull = ::open("/dev/null", O_WRONLY);
#endif
        sys_dup2(devnull, STDOUT_FD);
        sys_dup2(devnull, STDERR_FD);
        // Another process may have inherited the pipe; do not wait for ever.
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        while (!g_reader_done && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        if (g_reader_done) g_reader->join();
    }
#ifdef _WIN32
    // Ends every thread where it stands without running the DLLs' detach
    // code, which would race the audio, sound and toolkit threads still at
    // work (and under Wine sometimes crashed the ending process).
    TerminateProcess(GetCurrentProcess(), static_cast<UINT>(status));
#endif
    std::_Exit(status);
}

}  // namespace quindra
