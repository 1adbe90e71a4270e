// The instance lock within one process, for unit tests: the first claim wins.
#include <mutex>

#include "quindra_win/platform/instance.h"

namespace quindra::platform {

namespace {
struct State {
    std::mutex m;
    bool claimed = false;
    std::function<LaterStartAnswer(const std::string&)> answer;
};
State& st() {
    // Allocated once and never destroyed, so calls during static destruction still find a valid
    // mutex.
    static auto* s = new State;
    return *s;
}
// Hands out a copy, so the callback runs without the mutex held and may itself call
// serve_later_starts without deadlock.
std::function<LaterStartAnswer(const std::string&)> current_answer() {
    std::lock_guard lock(st().m);
    return st().answer;
}
}  // namespace

InstanceClaim claim_instance() {
    std::lock_guard lock(st().m);
    if (st().claimed) return {InstanceClaim::State::AlreadyRunning, ""};
    // Nothing here clears the claim: the first call gets Acquired, and later ones in the same
    // process get AlreadyRunning.
    st().claimed = true;
    return {InstanceClaim::State::Acquired, ""};
}

void serve_later_starts(std::function<LaterStartAnswer(const std::string&)> answer) {
    std::lock_guard lock(st().m);
    st().answer = std::move(answer);
}

std::optional<std::string> ask_running_instance(std::chrono::milliseconds) {
    auto answer = current_answer();
    // No callback served yet counts as no answer.
    if (!answer) return std::nullopt;
    return answer("show").line;
}

ControlReply control_running_instance(const std::string& request, std::chrono::milliseconds,
                                      std::chrono::milliseconds) {
    ControlReply out;
    auto answer = current_answer();
    // Without a callback the reply keeps its default state and line.
    if (!answer) return out;
    out.state = ControlReply::State::Answered;
    out.line = answer(request).line;
    return out;
}

}  // namespace quindra::platform
