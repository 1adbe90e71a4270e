/*
 * Runs queued tasks one at a time, in posting order, on one background thread; tasks posted before
 * start() wait in the queue.
 */
#include "quindra_win/ui/tray_thread.h"

#include "quindra_win/platform/guard.h"

namespace quindra {

TrayThread::~TrayThread() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    cv_.notify_all();
    // Destroying a std::thread that is still joinable would terminate the process.
    if (thread_.joinable()) thread_.detach();
}

void TrayThread::start() {
    std::lock_guard lock(mutex_);
    if (thread_.joinable()) return;
    thread_ = std::thread([this] { guarded("tray thread", [this] { run(); }); });
    id_ = thread_.get_id();
}

void TrayThread::post(std::string where, std::function<void()> task) {
    {
        std::lock_guard lock(mutex_);
        tasks_.emplace_back(std::move(where), std::move(task));
    }
    cv_.notify_one();
}

bool TrayThread::on_this_thread() const { return std::this_thread::get_id() == id_; }

void TrayThread::run() {
    for (;;) {
        std::pair<std::string, std::function<void()>> task;
        {
            std::unique_lock lock(mutex_);
            cv_.wait(lock, [this] { return stopping_ || !tasks_.empty(); });
            // Tested before the queue is read, so tasks still waiting at shutdown are dropped.
            if (stopping_) return;
            task = std::move(tasks_.front());
            tasks_.pop_front();
        }
        // The lock is released by now, so a task can itself call post() without deadlocking.
        guarded(task.first, task.second);
    }
}

}  // namespace quindra
