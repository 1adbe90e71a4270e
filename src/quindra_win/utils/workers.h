// Long-lived worker threads that jobs borrow.
//
// Every job still runs on a thread of its own while it runs (jobs run side
// by side, as many as are started), but the threads are reused and never
// end: a thread that ends runs the destructors of its thread-local objects,
// and with MinGW-w64's emulated TLS those can find their storage already
// freed, which crashes the process. An idle worker waits for the next job;
// a job finding none idle gets a new worker.
#pragma once

#include <cstddef>
#include <functional>

namespace quindra {

// Runs `job` on an idle worker, or on a new one when all are busy. `job`
// must not throw (wrap it with guarded()); never blocks on other jobs.
void run_on_worker(std::function<void()> job);

// Workers started so far, and how many of them are idle (for tests).
std::size_t worker_count();
std::size_t idle_worker_count();

}  // namespace quindra
