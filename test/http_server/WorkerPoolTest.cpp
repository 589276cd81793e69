#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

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

// A job that went deep (a parser's recursion, say) leaves its pages neither resident nor
// holding what it wrote: the next job on the same worker finds them gone from 16 KiB below
// its frame on, so nothing kept lies beyond the 16 KiB the entry wipes below its handler.
__attribute__((noinline)) void touchStack(std::size_t depth) {
    volatile char area[64 * 1024];
    for (std::size_t i = 0; i < sizeof area; i += 512) {
        area[i] = 1;
    }
    if (depth > 1) {
        touchStack(depth - 1);
    }
    area[0] = area[1];
}

std::size_t residentStackPagesBelow(std::uintptr_t below) {
    pthread_attr_t attributes;
    void* stack = nullptr;
    std::size_t size = 0;
    pthread_getattr_np(pthread_self(), &attributes);
    pthread_attr_getstack(&attributes, &stack, &size);
    pthread_attr_destroy(&attributes);
    const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
    const auto low = reinterpret_cast<std::uintptr_t>(stack) + page;
    const auto high = below & ~(page - 1);
    std::vector<unsigned char> resident((high - low) / page);
    mincore(reinterpret_cast<void*>(low), high - low, resident.data());
    std::size_t count = 0;
    for (const auto flag : resident) {
        count += flag & 1;
    }
    return count;
}

TEST(WorkerPoolTest, ADeepJobLeavesNoStackBehind) {
    constexpr std::uintptr_t kProbedBelow = 16 * 1024;
    WorkerPool pool(1, 5s, kStack);
    std::atomic<bool> deepDone{false};
    std::atomic<std::size_t> resident{~std::size_t{0}};
    std::atomic<std::size_t> residentWhileDeep{0};
    pool.submit([&] {
        touchStack(12);  // about 768 KiB
        residentWhileDeep = residentStackPagesBelow(reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0)) - kProbedBelow);
        deepDone = true;
    });
    ASSERT_TRUE(eventually([&] { return deepDone.load(); }));
    pool.submit([&] {
        resident = residentStackPagesBelow(reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0)) - kProbedBelow);
    });
    ASSERT_TRUE(eventually([&] { return resident != ~std::size_t{0}; }));
    EXPECT_GT(residentWhileDeep.load(), 0u) << "the probe sees touched pages";
    EXPECT_EQ(resident.load(), 0u);
}

// With no worker and none to be had (here: a stack pthreads refuses), a job is refused rather
// than run on the caller, which is an I/O thread.
TEST(WorkerPoolTest, AJobNoWorkerCanTakeIsRefusedNotRunHere) {
    WorkerPool pool(1, 5s, 4096);
    bool ran = false;
    EXPECT_THROW(pool.submit([&] { ran = true; }), std::runtime_error);
    EXPECT_FALSE(ran);
    EXPECT_EQ(pool.workerCount(), 0u);
}

// A worker's stack goes back whole once the worker has left, whatever size later workers get.
TEST(WorkerPoolTest, AStackIsUnmappedWholeAfterItsWorkerLeft) {
    WorkerPool pool(1, 5s, kStack);
    std::atomic<std::uintptr_t> stackTop{0};
    pool.submit([&] {
        pthread_attr_t attributes;
        void* low = nullptr;
        std::size_t size = 0;
        if (pthread_getattr_np(pthread_self(), &attributes) == 0) {
            pthread_attr_getstack(&attributes, &low, &size);
            pthread_attr_destroy(&attributes);
        }
        stackTop = reinterpret_cast<std::uintptr_t>(low) + size;
    });
    ASSERT_TRUE(eventually([&] { return stackTop != 0; }));
    pool.setStackBytes(kStack / 4);
    pool.stop();
    const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
    unsigned char resident = 0;
    // mincore fails with ENOMEM on an address nothing maps.
    EXPECT_NE(mincore(reinterpret_cast<void*>(stackTop - page), page, &resident), 0) << "the stack's top stayed mapped";
}

}  // namespace
}  // namespace vx::rc::core
