#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <mutex>

namespace vx::shared::agents::measurements::http {

// Name look-ups that stopped transfers left behind. libcurl resolves a name on a thread of
// its own and, when a transfer gives up during the look-up, waits for that thread: as long as
// the name server takes to fail (seconds), for ever with a hanging name-service module. With
// CURLOPT_QUICK_EXIT it leaves the thread to end by itself instead, holding a thread and a
// descriptor meanwhile. libcurl does not say when such a thread ends, so each one left behind
// is counted for a while after, and only so many are left behind at once; beyond that a
// stopping transfer waits for its look-up as it always did (its connection counts against the
// server's cap meanwhile). Safe from any thread.
class AbandonedLookups {
public:
    using Clock = std::chrono::steady_clock;

    AbandonedLookups(std::size_t most, Clock::duration counted);

    // The process's own: at most 32 at once, each counted for 60 s, longer than the C
    // library's resolver takes to give up by default (5 s per try, 2 tries, 3 servers).
    static AbandonedLookups& ofProcess();

    // True when a transfer starting now may leave its look-up behind.
    bool mayLeaveOne();
    // A transfer left its look-up behind.
    void leftOne();
    std::size_t counted();

private:
    void forgetOldLocked(Clock::time_point now);

    const std::size_t most_;
    const Clock::duration counted_;
    std::mutex mutex_;
    std::deque<Clock::time_point> left_;
};

}  // namespace vx::shared::agents::measurements::http
