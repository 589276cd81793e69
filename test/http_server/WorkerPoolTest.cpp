#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <thread>

#include "http_server/core/WorkerPool.h"

namespace vx::rc::core {
namespace {

using namespace std::chrono_literals;

// Room for sanitizer builds too; only touched pages cost memory.
constexpr std::size_t kStack = 4 * 1024 * 1024;

// Polls until done() or about five seconds have passed.
template <typename Done>
bool eventually(Done done) {
    for (int polls = 0; polls < 500 && !done(); ++polls) {
        std::this_thread::sleep_for(10ms);
    }
    return done();
}

// Workers come as jobs wait, never beyond the maximum (the rest queue), and leave once idle:
// a burst costs its threads only for a while.
TEST(WorkerPoolTest, GrowsWithTheJobsUpToItsMaximumAndShrinksWhenIdle) {
    constexpr int kMax = 4;
    constexpr int kJobs = 10;
    WorkerPool pool(kMax, 200ms, kStack);
    std::mutex mutex;
    std::condition_variable released;
    bool open = false;
    std::atomic<int> running{0};
    std::atomic<int> most{0};
    std::atomic<int> done{0};
    for (int i = 0; i < kJobs; ++i) {
        pool.submit([&] {
            const int now = ++running;
            int seen = most;
            while (now > seen && !most.compare_exchange_weak(seen, now)) {
            }
            std::unique_lock<std::mutex> lock(mutex);
            released.wait_for(lock, 30s, [&] { return open; });
            --running;
            ++done;
        });
    }
    EXPECT_TRUE(eventually([&] { return running == kMax; }));
    EXPECT_EQ(pool.workerCount(), static_cast<std::size_t>(kMax));
    {
        std::lock_guard<std::mutex> lock(mutex);
        open = true;
    }
    released.notify_all();
    EXPECT_TRUE(eventually([&] { return done == kJobs; }));
    EXPECT_EQ(most, kMax);
    EXPECT_TRUE(eventually([&] { return pool.workerCount() == 0; })) << "idle workers stayed";

    // And it grows again for the next burst.
    std::atomic<bool> ran{false};
    pool.submit([&] { ran = true; });
    EXPECT_TRUE(eventually([&] { return ran.load(); }));
}

// stop waits for the jobs at work, drops those still queued, and the pool serves afterwards.
TEST(WorkerPoolTest, StopEndsRunningJobsDropsQueuedOnes) {
    WorkerPool pool(1, 10s, kStack);
    std::atomic<bool> started{false};
    std::atomic<bool> finished{false};
    std::atomic<bool> queuedRan{false};
    pool.submit([&] {
        started = true;
        std::this_thread::sleep_for(100ms);
        finished = true;
    });
    pool.submit([&] { queuedRan = true; });
    ASSERT_TRUE(eventually([&] { return started.load(); }));
    pool.stop();
    EXPECT_TRUE(finished);
    EXPECT_FALSE(queuedRan);
    EXPECT_EQ(pool.workerCount(), 0u);

    std::atomic<bool> later{false};
    pool.submit([&] { later = true; });
    EXPECT_TRUE(eventually([&] { return later.load(); }));
}

}  // namespace
}  // namespace vx::rc::core
