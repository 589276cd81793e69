#pragma once

#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <vector>

namespace vx::rc::core {

// Threads for work that may block for long (a handler waiting on its vault), so that the
// I/O threads never do. Grows on demand up to maxWorkers, and a worker idle for idleTime
// leaves, so an idle server keeps no more threads than it needs. Workers run on small
// stacks the pool maps and unmaps itself: only the pages they touch cost memory, and only
// while they live.
class WorkerPool {
public:
    WorkerPool(std::size_t maxWorkers, std::chrono::milliseconds idleTime, std::size_t stackBytes);
    ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    // Before any job; the count of workers never goes above it.
    void setMaxWorkers(std::size_t maxWorkers);
    // For workers started from now on; each stack goes back with the size it was mapped with.
    void setStackBytes(std::size_t stackBytes);
    // Runs the job on an idle worker or a new one; queues it while maxWorkers are busy.
    // Throws std::runtime_error, the job dropped, when there is no worker and none can be
    // started: the caller is an I/O thread, which must not run a job that may block.
    void submit(std::function<void()> job);
    // Drops queued jobs, waits for running ones to end and joins every worker. The pool
    // takes jobs again afterwards.
    void stop();
    std::size_t workerCount() const;

private:
    // A stack as it was mapped: its lowest address and its size.
    struct Stack {
        void* low;
        std::size_t bytes;
    };
    struct Worker {
        pthread_t thread;
        Stack stack;
    };
    // What a new worker is started with.
    struct Start {
        WorkerPool* pool;
        Stack stack;
    };

    // False when no thread (or no stack for it) could be had.
    bool startWorker();
    static void* threadMain(void* start);
    // Hands the pages of the worker's stack below the frame a job runs in back to the
    // system, past a margin: a deep job (a parser's recursion) then costs its memory only
    // while it runs, and what it left there is gone with the pages.
    static void releaseDeepStack(const Stack& stack);
    void work(const Stack& stack);
    // Joins workers that have left; with the lock held.
    void reapLocked();

    mutable std::mutex mutex_;
    std::condition_variable jobReady_;
    std::condition_variable workerLeft_;
    std::deque<std::function<void()>> jobs_;
    std::vector<Worker> left_;
    std::size_t maxWorkers_;
    std::size_t workers_ = 0;
    std::size_t idle_ = 0;
    bool stopping_ = false;
    const std::chrono::milliseconds idleTime_;
    std::size_t stackBytes_;
};

}  // namespace vx::rc::core
