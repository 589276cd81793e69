#pragma once

#include <atomic>
#include <memory>

namespace vx::util {

// Tells the work done for one request that nobody waits for its outcome any more (the
// caller left, or the server stops). Work checks it where it can give up early.
class RequestStop {
public:
    void request() noexcept { requested_.store(true, std::memory_order_relaxed); }
    bool requested() const noexcept { return requested_.load(std::memory_order_relaxed); }

private:
    std::atomic<bool> requested_{false};
};

// Makes stop the calling thread's current request for the guard's lifetime, so that
// layers far below the server (a transfer, say) can see it without it being passed down.
class CurrentRequest {
public:
    explicit CurrentRequest(std::shared_ptr<const RequestStop> stop) noexcept;
    ~CurrentRequest();
    CurrentRequest(const CurrentRequest&) = delete;
    CurrentRequest& operator=(const CurrentRequest&) = delete;

    // True when the calling thread works for a request and that request should stop.
    static bool stopRequested() noexcept;
    // True when the calling thread works for a request at all.
    static bool active() noexcept;

private:
    std::shared_ptr<const RequestStop> stop_;
    const RequestStop* earlier_;
};

}  // namespace vx::util
