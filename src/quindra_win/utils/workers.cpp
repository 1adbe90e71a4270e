#include "quindra_win/utils/workers.h"

#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>

#include "quindra_win/utils/log.h"

namespace quindra {

namespace {

struct Pool {
    std::mutex m;
    std::condition_variable wake;
    std::deque<std::function<void()>> jobs;
    std::size_t workers = 0;
    std::size_t idle = 0;      // waiting for a job
    std::size_t starting = 0;  // started, not yet waiting
};

// Never destroyed: workers may still wait on it while the process exits.
Pool& pool() {
    static Pool* p = new Pool;
    return *p;
}

void work(Pool& p) {
    std::unique_lock lock(p.m);
    --p.starting;
    for (;;) {
        ++p.idle;
        p.wake.wait(lock, [&] { return !p.jobs.empty(); });
        --p.idle;
        std::function<void()> job = std::move(p.jobs.front());
        p.jobs.pop_front();
        lock.unlock();
        try {
            job();
        } catch (...) {
            log_exception("worker", std::current_exception());
        }
        job = nullptr;  // whatever the job held goes before the next wait
        lock.lock();
    }
}

}  // namespace

void run_on_worker(std::function<void()> job) {
    Pool& p = pool();
    std::lock_guard lock(p.m);
    p.jobs.push_back(std::move(job));
    // Each queued job needs a waiting worker of its own, so none waits for another.
    if (p.idle + p.starting < p.jobs.size()) {
        std::thread([&p] { work(p); }).detach();
        ++p.workers;
        ++p.starting;
    }
    p.wake.notify_one();
}

std::size_t worker_count() {
    Pool& p = pool();
    std::lock_guard lock(p.m);
    return p.workers;
}

std::size_t idle_worker_count() {
    Pool& p = pool();
    std::lock_guard lock(p.m);
    return p.idle;
}

}  // namespace quindra
