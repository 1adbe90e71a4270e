// The instance lock on Windows: a named mutex of the logon session (the
// system closes it with its holder's handles, however the process ends), and
// a named pipe on which the holder answers later starts.
#include <chrono>
#include <mutex>
#include <string>
#include <thread>

#include "quindra_win/platform/instance.h"
#include "quindra_win/platform/win32/win32_common.h"

namespace quindra::platform {

namespace {

using Clock = std::chrono::steady_clock;
using win32::error_text;

// The user's name keeps two users of one session apart.
std::wstring user_part() {
    wchar_t name[257];
    DWORD n = 257;
    std::wstring user = GetUserNameW(name, &n) && n > 0 ? std::wstring(name, n - 1) : L"user";
    for (auto& c : user)
        if (c == L'\\' || c == L'/') c = L'_';
    return user;
}
std::wstring mutex_name() { return L"Local\\Quindra.Instance." + user_part(); }
std::wstring pipe_name() {
    DWORD session = 0;
    ProcessIdToSessionId(GetCurrentProcessId(), &session);
    return L"\\\\.\\pipe\\Quindra.Instance." + std::to_wstring(session) + L"." + user_part();
}

struct Holder {
    std::mutex m;
    HANDLE mutex = nullptr;
    HANDLE first_pipe = INVALID_HANDLE_VALUE;  // made with the lock, so early requests queue
    bool serving = false;
};
Holder& holder() {
    static auto* h = new Holder;  // never destroyed: the serving thread outlives main
    return *h;
}

HANDLE make_pipe(bool first) {
    DWORD open_mode = PIPE_ACCESS_DUPLEX | (first ? FILE_FLAG_FIRST_PIPE_INSTANCE : 0);
    return CreateNamedPipeW(pipe_name().c_str(), open_mode,
                            PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS,
                            PIPE_UNLIMITED_INSTANCES, 4096, 4096, 0, nullptr);
}

// Reads what has arrived until a line feed or `deadline`, without blocking.
std::string read_line(HANDLE pipe, Clock::time_point deadline) {
    std::string got;
    while (got.find('\n') == std::string::npos && got.size() < 4096) {
        DWORD avail = 0;
        if (!PeekNamedPipe(pipe, nullptr, 0, nullptr, &avail, nullptr)) break;
        if (avail == 0) {
            if (Clock::now() >= deadline) break;
            Sleep(5);
            continue;
        }
        char buf[512];
        DWORD n = 0;
        if (!ReadFile(pipe, buf, avail < sizeof buf ? avail : sizeof buf, &n, nullptr) || n == 0) break;
        got.append(buf, n);
    }
    return got;
}

}  // namespace

InstanceClaim claim_instance() {
    HANDLE m = CreateMutexW(nullptr, FALSE, mutex_name().c_str());
    if (!m) {
        if (GetLastError() == ERROR_ACCESS_DENIED) return {InstanceClaim::State::AlreadyRunning, ""};
        return {InstanceClaim::State::Failed, error_text("cannot create the instance mutex")};
    }
    if (GetLastError() == ERROR_ALREADY_EXISTS) {
        CloseHandle(m);
        return {InstanceClaim::State::AlreadyRunning, ""};
    }
    Holder& h = holder();
    std::lock_guard lock(h.m);
    h.mutex = m;  // kept open for the life of the process
    h.first_pipe = make_pipe(true);
    return {InstanceClaim::State::Acquired, ""};
}

void serve_later_starts(std::function<LaterStartAnswer(const std::string&)> answer) {
    Holder& h = holder();
    HANDLE pipe;
    {
        std::lock_guard lock(h.m);
        if (h.serving || !h.mutex) return;
        h.serving = true;
        pipe = h.first_pipe;
        h.first_pipe = INVALID_HANDLE_VALUE;
    }
    std::thread([pipe, answer = std::move(answer)]() mutable {
        for (;;) {
            if (pipe == INVALID_HANDLE_VALUE) pipe = make_pipe(false);
            if (pipe == INVALID_HANDLE_VALUE) {
                Sleep(200);
                continue;
            }
            // A request made before serving began has connected already.
            bool hold = false;
            HANDLE next = INVALID_HANDLE_VALUE;
            if (ConnectNamedPipe(pipe, nullptr) || GetLastError() == ERROR_PIPE_CONNECTED) {
                // The next instance listens before this one is let go, so a
                // client never finds the pipe missing while this process runs.
                next = make_pipe(false);
                std::string request = read_line(pipe, Clock::now() + std::chrono::milliseconds(500));
                const auto nl = request.find('\n');
                if (nl != std::string::npos) {
                    request.resize(nl);
                    if (!request.empty() && request.back() == '\r') request.pop_back();
                    LaterStartAnswer reply;
                    try {
                        reply = answer(request);
                    } catch (...) {
                        reply = {};
                    }
                    reply.line += "\n";
                    DWORD written = 0;
                    WriteFile(pipe, reply.line.data(), static_cast<DWORD>(reply.line.size()), &written, nullptr);
                    FlushFileBuffers(pipe);
                    hold = reply.hold_until_exit;
                }
                // Held open, the pipe breaks when this process ends: the
                // asker's read then fails, which is how it learns of the end.
                if (hold) {
                    pipe = next;
                    continue;
                }
                DisconnectNamedPipe(pipe);
            }
            CloseHandle(pipe);
            pipe = next;
        }
    }).detach();
}

std::optional<std::string> ask_running_instance(std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    const std::wstring name = pipe_name();
    HANDLE pipe = INVALID_HANDLE_VALUE;
    for (;;) {
        pipe = CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        if (pipe != INVALID_HANDLE_VALUE) break;
        const DWORD err = GetLastError();
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return std::nullopt;
        if (err == ERROR_PIPE_BUSY)
            WaitNamedPipeW(name.c_str(), static_cast<DWORD>(left));
        else if (err == ERROR_FILE_NOT_FOUND)
            Sleep(10);  // the holder makes its pipe right after taking the lock
        else
            return std::nullopt;
    }
    const char request[] = "show\n";
    DWORD written = 0;
    if (!WriteFile(pipe, request, sizeof request - 1, &written, nullptr)) {
        CloseHandle(pipe);
        return std::nullopt;
    }
    std::string reply = read_line(pipe, deadline);
    CloseHandle(pipe);
    auto nl = reply.find('\n');
    if (nl == std::string::npos) return std::nullopt;
    reply.resize(nl);
    return reply;
}

ControlReply control_running_instance(const std::string& request, std::chrono::milliseconds answer_timeout,
                                      std::chrono::milliseconds end_timeout) {
    ControlReply out;
    const auto answer_deadline = Clock::now() + answer_timeout;
    const std::wstring name = pipe_name();
    HANDLE pipe = INVALID_HANDLE_VALUE;
    for (;;) {
        pipe = CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        if (pipe != INVALID_HANDLE_VALUE) break;
        const DWORD err = GetLastError();
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(answer_deadline - Clock::now()).count();
        if (err == ERROR_FILE_NOT_FOUND) {
            // No pipe: none runs, unless the lock is held (its holder makes
            // the pipe right after taking it).
            HANDLE m = OpenMutexW(SYNCHRONIZE, FALSE, mutex_name().c_str());
            const bool held = m != nullptr || GetLastError() == ERROR_ACCESS_DENIED;
            if (m) CloseHandle(m);
            if (!held) return out;
            if (left <= 0) {
                out.state = ControlReply::State::NoAnswer;
                return out;
            }
            Sleep(10);
            continue;
        }
        if (err == ERROR_PIPE_BUSY && left > 0) {
            WaitNamedPipeW(name.c_str(), static_cast<DWORD>(left));
            continue;
        }
        if (err == ERROR_PIPE_BUSY) {
            out.state = ControlReply::State::NoAnswer;
            return out;
        }
        out.state = ControlReply::State::Failed;
        out.line = error_text("cannot reach Quindra through its pipe");
        return out;
    }
    const std::string line = request + "\n";
    DWORD written = 0;
    if (!WriteFile(pipe, line.data(), static_cast<DWORD>(line.size()), &written, nullptr)) {
        CloseHandle(pipe);
        return out;  // it went away meanwhile
    }
    std::string reply = read_line(pipe, answer_deadline);
    const auto nl = reply.find('\n');
    if (nl == std::string::npos) {
        // A broken pipe before any answer: the instance ended (a start that
        // failed); a silence: it is busy or stuck.
        DWORD avail = 0;
        const bool broken = !PeekNamedPipe(pipe, nullptr, 0, nullptr, &avail, nullptr);
        CloseHandle(pipe);
        out.state = broken ? ControlReply::State::NotRunning : ControlReply::State::NoAnswer;
        return out;
    }
    reply.resize(nl);
    if (!reply.empty() && reply.back() == '\r') reply.pop_back();
    out.state = ControlReply::State::Answered;
    out.line = reply;
    if (end_timeout.count() > 0) {
        const auto end_deadline = Clock::now() + end_timeout;
        // The holder's process itself, so that its end is waited for whole
        // (its files let go), not only the pipe's break.
        ULONG server_pid = 0;
        HANDLE server = GetNamedPipeServerProcessId(pipe, &server_pid)
                            ? OpenProcess(SYNCHRONIZE, FALSE, server_pid)
                            : nullptr;
        if (server) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(end_deadline - Clock::now()).count();
            out.ended = WaitForSingleObject(server, static_cast<DWORD>(left > 0 ? left : 0)) == WAIT_OBJECT_0;
            CloseHandle(server);
            CloseHandle(pipe);
            return out;
        }
        for (;;) {
            DWORD avail = 0;
            if (!PeekNamedPipe(pipe, nullptr, 0, nullptr, &avail, nullptr)) {
                out.ended = true;
                break;
            }
            if (avail > 0) {
                char buf[256];
                DWORD n = 0;
                if (!ReadFile(pipe, buf, avail < sizeof buf ? avail : sizeof buf, &n, nullptr)) {
                    out.ended = true;
                    break;
                }
                continue;
            }
            if (Clock::now() >= end_deadline) break;
            Sleep(10);
        }
    }
    CloseHandle(pipe);
    return out;
}

}  // namespace quindra::platform
