// Jobs on the long-lived workers: side by side, on reused threads.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <set>
#include <thread>

#include "quindra_win/utils/workers.h"

namespace quindra {
namespace {

using namespace std::chrono_literals;

TEST(Workers, JobsRunSideBySideAndThreadsAreReused) {
    // Two jobs that each wait for the other finish only if they run at once.
    std::promise<void> a_started, b_started;
    std::promise<void> a_done, b_done;
    run_on_worker([&] {
        a_started.set_value();
        b_started.get_future().wait();
        a_done.set_value();
    });
    run_on_worker([&] {
        b_started.set_value();
        a_done.get_future().wait();  // noticed only because a ran alongside
        b_done.set_value();
    });
    ASSERT_EQ(b_done.get_future().wait_for(10s), std::future_status::ready);
    const std::size_t after_pair = worker_count();
    EXPECT_GE(after_pair, 2u);
    auto wait_all_idle = [&] {
        for (int k = 0; k < 2000 && idle_worker_count() < after_pair; ++k) std::this_thread::sleep_for(1ms);
    };
    wait_all_idle();

    // One job after another: the idle workers take them, no new thread starts.
    std::set<std::thread::id> ids;
    for (int i = 0; i < 50; ++i) {
        std::promise<std::thread::id> id;
        auto f = id.get_future();
        run_on_worker([&id] { id.set_value(std::this_thread::get_id()); });
        ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
        ids.insert(f.get());
        wait_all_idle();  // the worker back at its wait before the next job
    }
    EXPECT_EQ(worker_count(), after_pair);
    EXPECT_LE(ids.size(), after_pair);
}

TEST(Workers, AThrowingJobLeavesTheWorkerUsable) {
    run_on_worker([] { throw std::runtime_error("job failure"); });
    std::promise<void> ran;
    run_on_worker([&] { ran.set_value(); });
    EXPECT_EQ(ran.get_future().wait_for(10s), std::future_status::ready);
}

}  // namespace
}  // namespace quindra
