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

// In the instance that holds the lock: from now on, each request of a later
// start calls `answer` on a background thread, and the text it returns goes
// back to that start. Requests made before this call wait for it. Call once.
void serve_later_starts(std::function<std::string()> answer);

// In a later start: asks the running instance and returns its answer, or
// nothing when it did not answer within `timeout` (it may still be starting:
// the request stays queued for it then). Never throws.
std::optional<std::string> ask_running_instance(std::chrono::milliseconds timeout);

}  // namespace quindra::platform
