// One Quindra per user: a lock that the system drops when its holder ends
// (so a crashed instance never blocks the next start), and a channel through
// which a later start reaches the running instance.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

namespace quindra::platform {

struct InstanceClaim {
    enum class State {
        Acquired,        // this process is the one instance; the lock is held until it ends
        AlreadyRunning,  // another process of this user holds the lock
        Failed,          // no lock could be taken; `error` says why
    } state;
    std::string error;
};

// Takes this user's instance lock, without waiting. Touches nothing in the
// storage folder. Linux: flock on $XDG_RUNTIME_DIR/quindra.lock (or in a private
// folder $TMPDIR/quindra-<uid>), Windows: a named mutex of the logon session.
// Never throws.
InstanceClaim claim_instance();

// What the instance that holds the lock answers one request with: a line for
// the asking process, and whether the connection stays open until this
// process ends, so that the asker can wait for that end (a quit request).
struct LaterStartAnswer {
    std::string line;
    bool hold_until_exit = false;
};

// In the instance that holds the lock: from now on, each request of a later
// start or control command (one line, without its line feed: "show" from a
// later start) calls `answer` on a background thread, and the line it returns
// goes back. Requests made before this call wait for it. Call once.
void serve_later_starts(std::function<LaterStartAnswer(const std::string& request)> answer);

// In a later start (the lock is taken): sends "show" to the running instance
// and returns its answer, or nothing when it did not answer within `timeout`
// (it may still be starting: the request stays queued for it then). Never
// throws.
std::optional<std::string> ask_running_instance(std::chrono::milliseconds timeout);

// A control command's exchange with the running instance, made without
// touching the lock.
struct ControlReply {
    enum class State {
        Answered,     // `line` holds the answer
        NotRunning,   // no instance listens (or it ended before answering)
        NoAnswer,     // it did not answer within the time given
        Failed,       // the channel could not be used; `line` says why
    } state = State::NotRunning;
    std::string line;
    // With `end_timeout`: whether the instance ended within it after answering.
    bool ended = false;
};

// Sends `request` (one line) to the running instance and waits up to
// `answer_timeout` for its answer; with a non-zero `end_timeout`, then waits
// up to that long for the instance to end. Never throws.
ControlReply control_running_instance(const std::string& request, std::chrono::milliseconds answer_timeout,
                                      std::chrono::milliseconds end_timeout = std::chrono::milliseconds(0));

}  // namespace quindra::platform
