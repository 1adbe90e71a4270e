/*
 * Records toast requests instead of showing them, and plays back a scripted delay and failure.
 * Each call is stored first, then sleeps, then throws if told to, so failed toasts appear in the
 * record too. One mutex guards the record and the script.
 */
#include <mutex>
#include <stdexcept>
#include <thread>

#include "quindra_win/platform/fake/toast_fake.h"
#include "quindra_win/platform/toast.h"

namespace quindra::platform {

namespace {
struct ToastState {
    std::mutex m;
    std::vector<fake::ToastCall> calls;
    std::optional<std::string> failure;
    std::chrono::milliseconds delay{0};
    std::string icon;
};
ToastState& st() {
    static auto* s = new ToastState;  // never destroyed: threads may outlive main
    return *s;
}
}  // namespace

void show_toast(const std::string& app_name, const std::string& title, const std::string& message,
                std::chrono::milliseconds timeout) {
    // Local copies let the sleep run unlocked, so other threads can still show toasts or read the
    // record. They also fix the outcome at the start: a failure set during the delay affects later
    // calls only.
    std::optional<std::string> failure;
    std::chrono::milliseconds delay;
    {
        std::lock_guard lock(st().m);
        st().calls.push_back({app_name, title, message, timeout});
        failure = st().failure;
        delay = st().delay;
    }
    if (delay.count() > 0) std::this_thread::sleep_for(delay);
    if (failure) throw std::runtime_error(*failure);
}

void set_toast_icon(const std::string& path) {
    std::lock_guard lock(st().m);
    st().icon = path;
}

namespace fake {
std::string toast_icon() {
    std::lock_guard lock(st().m);
    return st().icon;
}
std::vector<ToastCall> toast_calls() {
    std::lock_guard lock(st().m);
    return st().calls;
}
// The icon path survives a reset.
void reset_toasts() {
    std::lock_guard lock(st().m);
    st().calls.clear();
    st().failure.reset();
    st().delay = std::chrono::milliseconds(0);
}
void set_toast_failure(std::optional<std::string> message) {
    std::lock_guard lock(st().m);
    st().failure = std::move(message);
}
void set_toast_delay(std::chrono::milliseconds delay) {
    std::lock_guard lock(st().m);
    st().delay = delay;
}
}  // namespace fake

}  // namespace quindra::platform
