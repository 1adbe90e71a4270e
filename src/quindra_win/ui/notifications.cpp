/*
 * Queues toasts from any thread and shows them one by one on a single detached thread. notify
 * appends under the mutex and starts the thread on first use; run_notifier takes one toast at a
 * time and shows it with the mutex released, so callers need not wait while a toast is being
 * shown. `busy` marks a toast in progress, which lets _wait_for_notifications tell an empty queue
 * from finished work.
 */
#include "quindra_win/ui/notifications.h"

#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>
#include <utility>

#include "quindra_win/platform/toast.h"
#include "quindra_win/platform/guard.h"
#include "quindra_win/utils/log.h"

namespace quindra {

namespace {

struct Toast {
    std::string title;
    std::string message;
};

// One background thread shows the queued toasts in order. The state is never
// destroyed, so the detached thread cannot outlive it.
struct Notifier {
    std::mutex m;
    std::condition_variable wake;
    std::condition_variable idle;
    std::deque<Toast> queue;
    bool busy = false;
    bool started = false;
};

Notifier& notifier() {
    static auto* n = new Notifier;
    return *n;
}

void show_one(const Toast& t) {
    try {
        platform::show_toast(NOTIFY_APP_NAME, t.title, t.message, NOTIFY_TIMEOUT);
    } catch (const std::exception& e) {
        log_line(std::string("[Notify] Failed: ") + e.what());
    } catch (...) {
        log_line("[Notify] Failed: unknown error");
    }
}

void run_notifier() {
    Notifier& n = notifier();
    for (;;) {
        Toast t;
        {
            std::unique_lock lock(n.m);
            n.wake.wait(lock, [&] { return !n.queue.empty(); });
            t = std::move(n.queue.front());
            n.queue.pop_front();
            // Set under the same lock as the pop; otherwise a waiter could see an empty queue
            // while this toast is still unshown.
            n.busy = true;
        }
        guarded("notify", [&] { show_one(t); });
        {
            std::lock_guard lock(n.m);
            n.busy = false;
        }
        n.idle.notify_all();
    }
}

}  // namespace

void notify(const std::string& title, const std::string& message) {
    try {
        Notifier& n = notifier();
        std::lock_guard lock(n.m);
        if (!n.started) {
            std::thread(run_notifier).detach();
            // Set only after the thread exists: if creating it throws, the next call tries again.
            n.started = true;
        }
        n.queue.push_back({title, message});
        n.wake.notify_one();
    } catch (const std::exception& e) {
        log_line(std::string("[Notify] Failed: ") + e.what());
    }
}

bool _wait_for_notifications(std::chrono::milliseconds timeout) {
    Notifier& n = notifier();
    std::unique_lock lock(n.m);
    return n.idle.wait_for(lock, timeout, [&] { return n.queue.empty() && !n.busy; });
}

}  // namespace quindra
