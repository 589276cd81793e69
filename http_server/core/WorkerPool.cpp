#include "http_server/core/WorkerPool.h"

#include <utility>

namespace vx::rc::core {

WorkerPool::WorkerPool(std::size_t maxWorkers, std::chrono::milliseconds idleTime, std::size_t stackBytes)
    : maxWorkers_(maxWorkers), idleTime_(idleTime), stackBytes_(stackBytes) {}

WorkerPool::~WorkerPool() { stop(); }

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
        // std::thread cannot choose its stack size.
        pthread_attr_t attributes;
        pthread_attr_init(&attributes);
        pthread_attr_setstacksize(&attributes, stackBytes_);
        pthread_t thread;
        const bool started = pthread_create(&thread, &attributes, &WorkerPool::threadMain, this) == 0;
        pthread_attr_destroy(&attributes);
        if (started) {
            ++workers_;
            return;
        }
        if (workers_ > 0) {
            // Out of threads for now: a busy worker takes it when it is done.
            return;
        }
        job = std::move(jobs_.back());
        jobs_.pop_back();
    }
    job();
}

void* WorkerPool::threadMain(void* pool) {
    static_cast<WorkerPool*>(pool)->work();
    return nullptr;
}

void WorkerPool::work() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        ++idle_;
        const bool woken = jobReady_.wait_for(lock, idleTime_, [this] { return stopping_ || !jobs_.empty(); });
        --idle_;
        if (!woken || stopping_) {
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
        lock.lock();
    }
    // The last touch of the pool: whoever joins us waits for the lock we still hold.
    left_.push_back(pthread_self());
    --workers_;
    workerLeft_.notify_all();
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
    for (const auto thread : left_) {
        pthread_join(thread, nullptr);
    }
    left_.clear();
}

}  // namespace vx::rc::core
