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
bool runtime_folder(std::string& dir, std::string& error) {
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
    if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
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

// One request line ("show") from a later start, answered with one line.
void answer_one(int fd, const std::function<std::string()>& answer) {
    std::string request;
    const auto deadline = Clock::now() + std::chrono::milliseconds(500);
    char buf[64];
    while (request.find('\n') == std::string::npos && request.size() < 256 && wait_fd(fd, POLLIN, deadline)) {
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        request.append(buf, static_cast<size_t>(n));
    }
    // The asking start may have given up and gone: its request still counts.
    if (request.rfind("show", 0) == 0) {
        std::string reply;
        try {
            reply = answer();
        } catch (...) {
        }
        reply += "\n";
        send(fd, reply.data(), reply.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    }
    close(fd);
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

void serve_later_starts(std::function<std::string()> answer) {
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
    char buf[512];
    while (reply.find('\n') == std::string::npos && reply.size() < 4096 && wait_fd(fd, POLLIN, deadline)) {
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        reply.append(buf, static_cast<size_t>(n));
    }
    close(fd);
    auto nl = reply.find('\n');
    if (nl == std::string::npos) return std::nullopt;
    reply.resize(nl);
    return reply;
}

}  // namespace quindra::platform
