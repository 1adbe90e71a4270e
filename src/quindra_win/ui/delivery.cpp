// Results in recording order, into the window each recording began in.
//
// Jobs run side by side, so a later recording's reply may come first. Each
// recording's job gets a place when the recording ends; what the job posts
// goes out at once while every earlier job has ended, and is held until then
// otherwise. A paste carries the window the recording began in; the paste
// handler copies instead of pasting when the focus has gone elsewhere.
//
// A job started from the tray menu has no place (it may run long after the
// recordings around it); its paste carries the window the user was in when
// the menu opened, which the paste handler brings forward first.
#include <optional>

#include "quindra_win/ui/delivery.h"

#include "quindra_win/platform/desktop_guidance.h"
#include "quindra_win/platform/foreground.h"
#include "quindra_win/platform/guard.h"
#include "quindra_win/ui/clipboard.h"
#include "quindra_win/ui/desktop_guidance.h"
#include "quindra_win/ui/notifications.h"
#include "quindra_win/ui/paster.h"
#include "quindra_win/ui/tray.h"
#include "quindra_win/utils/log.h"
#include "quindra_win/utils/text_rules.h"
#include "quindra_win/utils/workers.h"

namespace quindra {

namespace {

struct CurrentJob {
    const QuindraApp* app;
    std::optional<std::uint64_t> seq;  // none: a menu job, whose posts go out at once
    std::uint64_t window;
    bool activate;  // the window is brought forward for the paste
};
// The placed job running on this worker thread, if any (a plain pointer:
// nothing to destroy at thread exit).
thread_local const CurrentJob* t_job = nullptr;

}  // namespace

void deliver_paste(const PasteTextAction& a) {
    if (a.window && a.activate) {
        if (!platform::activate_window(a.window)) {
            log_line("[Paste] The window the tray menu was opened from is gone: the text is on the clipboard instead");
            set_clipboard_content(a.text);
            notify(WINDOW_CHANGED_TITLE, toast_preview(a.text));
            return;
        }
        log_line("[Paste] Into the window the tray menu was opened from");
    } else if (a.window && platform::focused_window() != a.window) {
        // Not into a window the user moved to meanwhile.
        log_line("[Paste] The focus left the window the recording began in: the text is on the clipboard instead");
        set_clipboard_content(a.text);
        notify(WINDOW_CHANGED_TITLE, toast_preview(a.text));
        return;
    }
    if (!platform::keys_reach_focused_window()) {
        // The desktop lets no key of ours reach the window in front (GNOME,
        // before the user allowed it).
        log_line("[Paste] Quindra may not type into the window in front: the text is on the clipboard instead");
        set_clipboard_content(a.text);
        notify(COPIED_NOT_PASTED_TITLE, toast_preview(a.text));
        return;
    }
    if (platform::foreground_above_our_rights()) {
        // Windows would drop our keys without a word.
        log_line("[Paste] The window in front runs with more rights than Quindra: the text is on the clipboard instead");
        set_clipboard_content(a.text);
        notify(ELEVATED_WINDOW_TITLE, ELEVATED_WINDOW_TEXT);
        return;
    }
    paste_text(a.text, a.leading_space);
}

QuindraApp::JobPlace QuindraApp::take_job_place() {
    std::lock_guard lock(deliveries_.mutex);
    return {deliveries_.next_seq++, rec_.window};
}

void QuindraApp::start_placed_job(const char* where, JobPlace place, std::function<void()> job) {
    run_on_worker([this, where, place, job = std::move(job)]() mutable {
        CurrentJob current{this, place.seq, place.window, false};
        t_job = &current;
        guarded(where, job);
        t_job = nullptr;
        finish_job_place(place.seq);
    });
}

bool QuindraApp::post_in_place(UiEvent& event) {
    if (!t_job || t_job->app != this) return false;
    if (auto* paste = std::get_if<PasteTextAction>(&event)) {
        paste->window = t_job->window;
        paste->activate = t_job->activate;
    }
    if (!t_job->seq) {
        push_event(std::move(event));
        return true;
    }
    std::lock_guard lock(deliveries_.mutex);
    if (*t_job->seq == deliveries_.next_due)
        push_event(std::move(event));
    else
        deliveries_.held[*t_job->seq].push_back(std::move(event));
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

void QuindraApp::spawn_menu_job(const char* where, std::function<void()> job) {
    const std::uint64_t window = menu_window_.load();
    run_on_worker([this, where, window, job = std::move(job)]() mutable {
        CurrentJob current{this, std::nullopt, window, window != 0};
        t_job = &current;
        guarded(where, job);
        t_job = nullptr;
    });
}

bool QuindraApp::job_paste_diverted() {
    if (!platform::keys_reach_focused_window()) return true;
    if (!t_job || !t_job->window) return platform::foreground_above_our_rights();
    if (t_job->activate ? !platform::window_exists(t_job->window) : platform::focused_window() != t_job->window)
        return true;
    return platform::window_above_our_rights(t_job->window);
}

}  // namespace quindra
