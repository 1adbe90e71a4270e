// The instance lock within one process, for unit tests: the first claim wins.
#include <mutex>

#include "quindra_win/platform/instance.h"

namespace quindra::platform {

namespace {
struct State {
    std::mutex m;
    bool claimed = false;
    std::function<std::string()> answer;
};
State& st() {
    static auto* s = new State;
    return *s;
}
}  // namespace

InstanceClaim claim_instance() {
    std::lock_guard lock(st().m);
    if (st().claimed) return {InstanceClaim::State::AlreadyRunning, ""};
    st().claimed = true;
    return {InstanceClaim::State::Acquired, ""};
}

void serve_later_starts(std::function<std::string()> answer) {
    std::lock_guard lock(st().m);
    st().answer = std::move(answer);
}

std::optional<std::string> ask_running_instance(std::chrono::milliseconds) {
    std::function<std::string()> answer;
    {
        std::lock_guard lock(st().m);
        answer = st().answer;
    }
    if (!answer) return std::nullopt;
    return answer();
}

}  // namespace quindra::platform
