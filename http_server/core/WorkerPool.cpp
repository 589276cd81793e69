#include "http_server/core/WorkerPool.h"

#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <new>
#include <stdexcept>
#include <utility>

namespace vx::rc::core {
namespace {

// Stack kept below the worker's loop after a job, so the next job does not fault it in again:
// half of what the entry wipes below its handler when the handler returns (16 KiB, see
// wipeStackBelow). That wipe starts below the handler's frame, which lies deeper than this
// loop by the dispatch frames and page rounding; the margin keeps every kept page inside the
// wiped part, and what a job left deeper goes with the pages. A job that reaches deeper (a TLS
// exchange takes about 11 KiB, the JSON reader's recursion up to 384 KiB) faults in its pages
// again, zeroed.
constexpr std::uintptr_t kKeptStackBytes = 8 * 1024;

}  // namespace

WorkerPool::WorkerPool(std::size_t maxWorkers, std::chrono::milliseconds idleTime, std::size_t stackBytes)
    : maxWorkers_(maxWorkers), idleTime_(idleTime), stackBytes_(stackBytes) {}

WorkerPool::~WorkerPool() { stop(); }

void WorkerPool::setStackBytes(std::size_t stackBytes) {
    std::lock_guard<std::mutex> lock(mutex_);
    stackBytes_ = stackBytes;
}

void WorkerPool::setMaxWorkers(std::size_t maxWorkers) {
    std::lock_guard<std::mutex> lock(mutex_);
    maxWorkers_ = maxWorkers;
}

void WorkerPool::submit(std::function<void()> job) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        reapLocked();
        jobs_.push_back(std::move(job));
        if (idle_ >= jobs_.size() || workers_ >= maxWorkers_) {
            jobReady_.notify_one();
            return;
        }
        const bool started = startWorker();
        if (started) {
            ++workers_;
            return;
        }
        if (workers_ > 0) {
            // Out of threads for now: a busy worker takes it when it is done.
            return;
        }
        jobs_.pop_back();
    }
    throw std::runtime_error("no worker thread can be started");
}

bool WorkerPool::startWorker() {
    // Stacks of our own, unmapped once the worker is joined: glibc would keep those of
    // ended threads cached, with their used pages resident. std::thread cannot do either.
    const Stack stack{
        mmap(nullptr, stackBytes_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0),
        stackBytes_};
    if (stack.low == MAP_FAILED) {
        return false;
    }
    // The lowest page stays a guard against overflow; without it a worker would run unguarded.
    auto* start = new (std::nothrow) Start{this, stack};
    pthread_attr_t attributes;
    bool started = start != nullptr &&
                   mprotect(stack.low, static_cast<std::size_t>(sysconf(_SC_PAGESIZE)), PROT_NONE) == 0 &&
                   pthread_attr_init(&attributes) == 0;
    if (started) {
        // A size below the thread minimum or a misaligned stack is refused here, not at create.
        pthread_t thread;
        started = pthread_attr_setstack(&attributes, stack.low, stack.bytes) == 0 &&
                  pthread_create(&thread, &attributes, &WorkerPool::threadMain, start) == 0;
        pthread_attr_destroy(&attributes);
    }
    if (!started) {
        delete start;
        munmap(stack.low, stack.bytes);
    }
    return started;
}

void* WorkerPool::threadMain(void* start) {
    const Start started = *static_cast<Start*>(start);
    delete static_cast<Start*>(start);
    started.pool->work(started.stack);
    return nullptr;
}

void WorkerPool::work(const Stack& stack) {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        ++idle_;
        const bool woken = jobReady_.wait_for(lock, idleTime_, [this] { return stopping_ || !jobs_.empty(); });
        --idle_;
        if (!woken && workers_ == 1) {
            // The last worker of a burst: what its jobs freed goes back to the system, or the
            // heaps of their threads would keep it for good.
            lock.unlock();
            malloc_trim(0);
            lock.lock();
        }
        if (stopping_ || jobs_.empty()) {
            break;
        }
        auto job = std::move(jobs_.front());
        jobs_.pop_front();
        lock.unlock();
        try {
            job();
        } catch (...) {
            // One job's failure is its own; the worker goes on.
        }
        job = nullptr;
        releaseDeepStack(stack);
        lock.lock();
    }
    // Workers that left before us are joined here, so at most one waits for a join.
    reapLocked();
    // The last touch of the pool: whoever joins us waits for the lock we still hold.
    left_.push_back({pthread_self(), stack});
    --workers_;
    workerLeft_.notify_all();
}

void WorkerPool::releaseDeepStack(const Stack& stack) {
    const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
    // Stacks grow down: what lies well below this frame was used by the job alone.
    const auto frame = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
    const auto low = reinterpret_cast<std::uintptr_t>(stack.low) + page;  // above the guard page
    if (frame < low + kKeptStackBytes + page) {
        return;
    }
    const auto end = (frame - kKeptStackBytes) & ~(page - 1);
    madvise(reinterpret_cast<void*>(low), end - low, MADV_DONTNEED);
}

void WorkerPool::stop() {
    std::deque<std::function<void()>> dropped;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
        dropped.swap(jobs_);
        jobReady_.notify_all();
    }
    // Outside the lock: what a job holds may post or close on its way out.
    dropped.clear();
    std::unique_lock<std::mutex> lock(mutex_);
    workerLeft_.wait(lock, [this] { return workers_ == 0; });
    reapLocked();
    stopping_ = false;
}

std::size_t WorkerPool::workerCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return workers_;
}

void WorkerPool::reapLocked() {
    // A worker on left_ has released everything but the lock, so these joins are short.
    for (const auto& worker : left_) {
        pthread_join(worker.thread, nullptr);
        munmap(worker.stack.low, worker.stack.bytes);
    }
    left_.clear();
}

}  // namespace vx::rc::core
