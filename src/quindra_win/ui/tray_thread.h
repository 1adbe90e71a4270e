// The tray thread: a plain background thread with a task queue. Every tray
// menu callback runs here, one after another.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace quindra {

class TrayThread {
public:
    TrayThread() = default;
    TrayThread(const TrayThread&) = delete;
    TrayThread& operator=(const TrayThread&) = delete;
    // The thread is detached at exit: it never keeps the process alive.
    ~TrayThread();

    void start();
    // Queues a task; safe from any thread. A task's exception is logged.
    void post(std::string where, std::function<void()> task);
    bool on_this_thread() const;

private:
    void run();
    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<std::pair<std::string, std::function<void()>>> tasks_;
    std::thread thread_;
    std::thread::id id_;
    bool stopping_ = false;
};

}  // namespace quindra
