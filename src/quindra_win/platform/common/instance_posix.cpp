// The instance lock on Linux: flock(2) on a file in the user's runtime folder
// (the kernel drops the lock with the holder's last descriptor, however it
// ends), and a Unix socket beside it on which the holder answers later starts.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "quindra_win/platform/instance.h"

namespace quindra::platform {

namespace {

using Clock = std::chrono::steady_clock;

std::string sys_error(const std::string& what, int err) { return what + ": " + std::strerror(err); }

// $XDG_RUNTIME_DIR when it is a private folder of this user (0700, as the
// session manager makes it: in a shared one another user could hold the
// lock); else quindra-<uid> in the temporary folder, made private, and
// refused when someone else owns it.
// With `make` false a missing one is not made but reported as `missing`.
bool runtime_folder(std::string& dir, std::string& error, bool make = true, bool* missing = nullptr) {
    const uid_t uid = getuid();
    struct stat st {};
    if (const char* x = std::getenv("XDG_RUNTIME_DIR");
        x && *x == '/' && lstat(x, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == uid &&
        (st.st_mode & 0077) == 0) {
        dir = x;
        return true;
    }
    const char* tmp = std::getenv("TMPDIR");
    dir = std::string(tmp && *tmp == '/' ? tmp : "/tmp") + "/quindra-" + std::to_string(uid);
    if (!make && lstat(dir.c_str(), &st) != 0 && errno == ENOENT) {
        if (missing) *missing = true;
        return false;
    }
    if (make && mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        error = sys_error("cannot make " + dir, errno);
        return false;
    }
    if (lstat(dir.c_str(), &st) != 0) {
        error = sys_error("cannot read " + dir, errno);
        return false;
    }
    if (!S_ISDIR(st.st_mode) || st.st_uid != uid || (st.st_mode & 0077) != 0) {
        error = dir + " is not a private folder of this user; remove it, or set XDG_RUNTIME_DIR";
        return false;
    }
    return true;
}

struct Holder {
    std::mutex m;
    std::string dir;
    int lock_fd = -1;
    int listen_fd = -1;
    bool serving = false;
};
Holder& holder() {
    static auto* h = new Holder;  // never destroyed: the serving thread outlives main
    return *h;
}

std::string socket_path(const std::string& dir) { return dir + "/quindra.sock"; }

bool fill_address(sockaddr_un& a, const std::string& path) {
    std::memset(&a, 0, sizeof a);
    a.sun_family = AF_UNIX;
    if (path.size() >= sizeof a.sun_path) return false;
    std::memcpy(a.sun_path, path.c_str(), path.size() + 1);
    return true;
}

// Waits for `fd` to be ready for `events` until `deadline`.
bool wait_fd(int fd, short events, Clock::time_point deadline) {
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left < 0) left = 0;
        pollfd p{fd, events, 0};
        int n = poll(&p, 1, static_cast<int>(left));
        if (n > 0) return true;
        if (n == 0) return false;
        if (errno != EINTR) return false;
    }
}

// Whether process `pid` has ended: no longer there, or a zombie with no
// thread left (its leader turns zombie before the other threads are gone).
bool process_gone(pid_t pid) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/status", static_cast<int>(pid));
    FILE* f = std::fopen(path, "re");
    if (!f) return true;
    char line[256];
    bool zombie = false;
    long threads = -1;
    while (std::fgets(line, sizeof line, f)) {
        if (std::strncmp(line, "State:", 6) == 0) zombie = std::strpbrk(line + 6, "ZX") != nullptr;
        if (std::strncmp(line, "Threads:", 8) == 0) threads = std::strtol(line + 8, nullptr, 10);
    }
    std::fclose(f);
    return zombie && threads <= 1;
}

// Reads one line (without its line feed) from `fd` until `deadline`; false
// when none came whole.
bool read_line(int fd, Clock::time_point deadline, std::string& line, std::size_t limit) {
    std::string got;
    char buf[512];
    while (got.find('\n') == std::string::npos && got.size() < limit && wait_fd(fd, POLLIN, deadline)) {
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got.append(buf, static_cast<size_t>(n));
    }
    auto nl = got.find('\n');
    if (nl == std::string::npos) return false;
    got.resize(nl);
    line = std::move(got);
    return true;
}

// One request line from a later start or a control command, answered with
// one line.
void answer_one(int fd, const std::function<LaterStartAnswer(const std::string&)>& answer) {
    std::string request;
    // The asker may have given up and gone: its request still counts.
    if (!read_line(fd, Clock::now() + std::chrono::milliseconds(500), request, 256)) {
        close(fd);
        return;
    }
    LaterStartAnswer reply;
    try {
        reply = answer(request);
    } catch (...) {
        reply = {};
    }
    reply.line += "\n";
    send(fd, reply.line.data(), reply.line.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    // Held open, the connection closes with the process: the asker's read
    // then ends, which is how it learns that this process has gone.
    if (!reply.hold_until_exit) close(fd);
}

}  // namespace

InstanceClaim claim_instance() {
    std::string dir, error;
    if (!runtime_folder(dir, error)) return {InstanceClaim::State::Failed, error};
    const std::string path = dir + "/quindra.lock";
    // The file's content does not matter (a damaged one is as good), and a
    // file we may only read still takes a lock.
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
    if (fd < 0 && errno == EACCES) fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) {
        const int err = errno;
        struct stat lst {};
        if (lstat(path.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode))
            return {InstanceClaim::State::Failed, path + " is a symbolic link; remove it"};
        if (lstat(path.c_str(), &lst) == 0 && !S_ISREG(lst.st_mode))
            return {InstanceClaim::State::Failed, path + " is not a regular file; remove it"};
        return {InstanceClaim::State::Failed, sys_error("cannot open the lock file " + path, err)};
    }
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return {InstanceClaim::State::Failed, path + " is not a regular file; remove it"};
    }
    int rc;
    do rc = flock(fd, LOCK_EX | LOCK_NB);
    while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        const int err = errno;
        close(fd);
        if (err == EWOULDBLOCK) return {InstanceClaim::State::AlreadyRunning, ""};
        return {InstanceClaim::State::Failed, sys_error("cannot lock " + path, err)};
    }
    // The holder's process id, for people looking; nothing reads it.
    if (ftruncate(fd, 0) == 0) {
        const std::string pid = std::to_string(getpid()) + "\n";
        (void)!pwrite(fd, pid.data(), pid.size(), 0);
    }
    // Only the lock holder replaces the socket, so a stale one left by a
    // crashed instance goes here and a live one is never touched.
    const std::string sock = socket_path(dir);
    sockaddr_un addr{};
    int lfd = -1;
    if (fill_address(addr, sock)) {
        unlink(sock.c_str());
        lfd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (lfd >= 0 && (bind(lfd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(lfd, 16) != 0)) {
            close(lfd);
            lfd = -1;
        }
    }
    Holder& h = holder();
    std::lock_guard lock(h.m);
    h.dir = dir;
    h.lock_fd = fd;  // kept open for the life of the process
    h.listen_fd = lfd;
    return {InstanceClaim::State::Acquired, ""};
}

void serve_later_starts(std::function<LaterStartAnswer(const std::string&)> answer) {
    Holder& h = holder();
    int lfd;
    {
        std::lock_guard lock(h.m);
        if (h.serving || h.listen_fd < 0) return;
        h.serving = true;
        lfd = h.listen_fd;
    }
    std::thread([lfd, answer = std::move(answer)] {
        for (;;) {
            int fd = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) {
                if (errno == EINTR || errno == ECONNABORTED) continue;
                if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(100));
                    continue;
                }
                return;
            }
            answer_one(fd, answer);
        }
    }).detach();
}

std::optional<std::string> ask_running_instance(std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    std::string dir, error;
    if (!runtime_folder(dir, error)) return std::nullopt;
    sockaddr_un addr{};
    if (!fill_address(addr, socket_path(dir))) return std::nullopt;
    int fd = -1;
    // The holder makes its socket right after taking the lock: a start that
    // lost a race by a moment may find none yet.
    for (;;) {
        fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return std::nullopt;
        if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) break;
        const int err = errno;
        close(fd);
        fd = -1;
        if ((err != ENOENT && err != ECONNREFUSED && err != EAGAIN) || Clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const char request[] = "show\n";
    if (send(fd, request, sizeof request - 1, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof request - 1)) {
        close(fd);
        return std::nullopt;
    }
    std::string reply;
    const bool got = read_line(fd, deadline, reply, 4096);
    close(fd);
    if (!got) return std::nullopt;
    return reply;
}

ControlReply control_running_instance(const std::string& request, std::chrono::milliseconds answer_timeout,
                                      std::chrono::milliseconds end_timeout) {
    ControlReply out;
    std::string dir, error;
    // The folder is only looked at: a missing one means none runs.
    bool missing = false;
    if (!runtime_folder(dir, error, false, &missing)) {
        if (missing) return out;
        out.state = ControlReply::State::Failed;
        out.line = error;
        return out;
    }
    sockaddr_un addr{};
    if (!fill_address(addr, socket_path(dir))) {
        out.state = ControlReply::State::Failed;
        out.line = "the runtime folder's path is too long for a socket: " + dir;
        return out;
    }
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        out.state = ControlReply::State::Failed;
        out.line = sys_error("cannot make a socket", errno);
        return out;
    }
    int rc;
    do rc = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        const int err = errno;
        close(fd);
        // No socket, or one that a crashed instance left: none runs.
        if (err == ENOENT || err == ECONNREFUSED || err == ENOTDIR) return out;
        out.state = ControlReply::State::Failed;
        out.line = sys_error("cannot reach Quindra through " + socket_path(dir), err);
        return out;
    }
    const std::string line = request + "\n";
    if (send(fd, line.data(), line.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(line.size())) {
        close(fd);
        return out;  // it went away meanwhile
    }
    std::string reply;
    const auto answer_deadline = Clock::now() + answer_timeout;
    if (!read_line(fd, answer_deadline, reply, 4096)) {
        // An end of the connection before any answer: the instance ended
        // (a start that failed); a silence: it is busy or stuck.
        pollfd p{fd, POLLIN, 0};
        const bool closed = poll(&p, 1, 0) > 0;
        close(fd);
        out.state = closed ? ControlReply::State::NotRunning : ControlReply::State::NoAnswer;
        return out;
    }
    out.state = ControlReply::State::Answered;
    out.line = reply;
    if (end_timeout.count() > 0) {
        const auto end_deadline = Clock::now() + end_timeout;
        ucred peer{};
        socklen_t len = sizeof peer;
        const bool have_peer = getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &len) == 0 && peer.pid > 0;
        char buf[256];
        while (wait_fd(fd, POLLIN, end_deadline)) {
            ssize_t n = recv(fd, buf, sizeof buf, 0);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                out.ended = true;
                break;
            }
        }
        // The connection closes while the process is still on its way out:
        // wait until it has gone (or is only waiting to be reaped).
        while (out.ended && have_peer && !process_gone(peer.pid) && Clock::now() < end_deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    close(fd);
    return out;
}

}  // namespace quindra::platform
