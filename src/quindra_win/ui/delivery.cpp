// Results in recording order, into the window each recording began in.
//
// Jobs run side by side, so a later recording's reply may come first. Each
// recording's job gets a place when the recording ends; what the job posts
// goes out at once while every earlier job has ended, and is held until then
// otherwise. A paste carries the window the recording began in; the paste
// handler copies instead of pasting when the focus has gone elsewhere.
#include "quindra_win/platform/desktop_guidance.h"
#include "quindra_win/platform/foreground.h"
#include "quindra_win/platform/guard.h"
#include "quindra_win/ui/tray.h"
#include "quindra_win/utils/workers.h"

namespace quindra {

namespace {

struct CurrentJob {
    const QuindraApp* app;
    std::uint64_t seq;
    std::uint64_t window;
};
// The placed job running on this worker thread, if any (a plain pointer:
// nothing to destroy at thread exit).
thread_local const CurrentJob* t_job = nullptr;

}  // namespace

QuindraApp::JobPlace QuindraApp::take_job_place() {
    std::lock_guard lock(deliveries_.mutex);
    return {deliveries_.next_seq++, rec_.window};
}

void QuindraApp::start_placed_job(const char* where, JobPlace place, std::function<void()> job) {
    run_on_worker([this, where, place, job = std::move(job)]() mutable {
        CurrentJob current{this, place.seq, place.window};
        t_job = &current;
        guarded(where, job);
        t_job = nullptr;
        finish_job_place(place.seq);
    });
}

bool QuindraApp::post_in_place(UiEvent& event) {
    if (!t_job || t_job->app != this) return false;
    if (auto* paste = std::get_if<PasteTextAction>(&event)) paste->window = t_job->window;
    std::lock_guard lock(deliveries_.mutex);
    if (t_job->seq == deliveries_.next_due)
        push_event(std::move(event));
    else
        deliveries_.held[t_job->seq].push_back(std::move(event));
    return true;
}

void QuindraApp::finish_job_place(std::uint64_t seq) {
    std::lock_guard lock(deliveries_.mutex);
    deliveries_.done.insert(seq);
    auto flush = [this](std::uint64_t s) {
        auto it = deliveries_.held.find(s);
        if (it == deliveries_.held.end()) return;
        for (auto& e : it->second) push_event(std::move(e));
        deliveries_.held.erase(it);
    };
    while (deliveries_.done.count(deliveries_.next_due)) {
        flush(deliveries_.next_due);
        deliveries_.done.erase(deliveries_.next_due);
        ++deliveries_.next_due;
    }
    // The job whose turn it is now may have posted while it waited.
    flush(deliveries_.next_due);
}

bool QuindraApp::job_window_changed() {
    return t_job && t_job->window && platform::focused_window() != t_job->window;
}

bool QuindraApp::job_paste_copies() {
    return job_window_changed() || !platform::keys_reach_focused_window();
}

}  // namespace quindra
