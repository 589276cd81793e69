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
// server's cap meanwhile). A transfer that may leave its look-up behind holds a slot from its
// start, so transfers running side by side cannot together pass the bound.
//
// The count forgets a look-up left behind once its while is over, whether or not its thread
// has ended: a thread hanging longer is not seen here, and the service unit's limit on tasks
// bounds the total. Safe from any thread.
class AbandonedLookups {
public:
    using Clock = std::chrono::steady_clock;

    // One transfer's right to leave its look-up behind. Given back when it dies unless kept.
    class Slot {
    public:
        Slot() = default;
        ~Slot();
        Slot(Slot&& other) noexcept;
        Slot& operator=(Slot&& other) noexcept;
        Slot(const Slot&) = delete;
        Slot& operator=(const Slot&) = delete;

        explicit operator bool() const { return owner_ != nullptr; }
        // The transfer left its look-up behind: the slot stays counted for the while.
        void keep();

    private:
        friend class AbandonedLookups;
        explicit Slot(AbandonedLookups* owner) : owner_(owner) {}

        AbandonedLookups* owner_ = nullptr;
    };

    AbandonedLookups(std::size_t most, Clock::duration counted);

    // The process's own: at most 32 at once, each counted for 60 s, longer than the C
    // library's resolver takes to give up by default (5 s per try, 2 tries, 3 servers).
    static AbandonedLookups& ofProcess();

    // A slot for a transfer starting now, empty when as many look-ups are left behind or
    // may be left behind as the bound allows.
    Slot mayLeaveOne();
    // Look-ups left behind and still counted, and slots held by transfers running.
    std::size_t counted();

private:
    void giveBack();
    void keep();
    void forgetOldLocked(Clock::time_point now);

    const std::size_t most_;
    const Clock::duration counted_;
    std::mutex mutex_;
    std::size_t running_ = 0;
    std::deque<Clock::time_point> left_;
};

}  // namespace vx::shared::agents::measurements::http
