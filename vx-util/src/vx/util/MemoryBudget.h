#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace vx::util {

// One budget for the request bodies and vault answers held by the whole process. A large body reserves its
// bytes before any of it is read, all or nothing; callers that do not fit wait in arrival
// order and read nothing meanwhile, so TCP holds their senders back. Every reservation can
// always be filled, so the bodies admitted finish and free the budget for the next ones.
//
// Reservations that cannot wait (answers, id lists, request inputs, vault answers) and
// someone in line: they may take only what was free when the head of the line began to wait;
// every byte given back meanwhile is the head's. So one waiting body neither turns the answers
// of requests at work into refusals while room is spare, nor waits for ever behind a stream of
// them: the most they can hold it up is the room that was spare, for as long as they hold it.
// A chunked body growing is not one of them: it can wait, so while anyone is in line its growth
// is refused and it joins the line. Were it to take the spare room, each body admitted ahead of
// it could in turn grow, fail and wait holding what it had read unpaid, without bound.
class MemoryBudget : public std::enable_shared_from_this<MemoryBudget> {
public:
    // Who takes without waiting.
    enum class Taker {
        Answer,  // cannot wait: may take the spare room while someone is in line
        Body,    // a body read in steps: takes only while nobody is in line
    };

    // Returns its bytes to the budget when it dies.
    class Reservation {
    public:
        Reservation() = default;
        Reservation(std::shared_ptr<MemoryBudget> budget, std::size_t bytes);
        ~Reservation();
        Reservation(Reservation&& other) noexcept;
        Reservation& operator=(Reservation&& other) noexcept;
        Reservation(const Reservation&) = delete;
        Reservation& operator=(const Reservation&) = delete;

        std::size_t bytes() const { return bytes_; }
        // Gives back what is held beyond `bytes` (a chunked body that ended short).
        void shrinkTo(std::size_t bytes);
        // Adds `bytes` at once when they are free (see the class comment while someone waits);
        // false otherwise, and nothing changes. An empty reservation has no budget and never grows.
        bool tryGrowBy(std::size_t bytes, Taker taker = Taker::Answer);
        // Takes over what other holds of the same budget (or of any, when this holds none);
        // other's bytes of another budget stay other's.
        void absorb(Reservation& other);

    private:
        std::shared_ptr<MemoryBudget> budget_;
        std::size_t bytes_ = 0;
    };

    using Grant = std::function<void(Reservation)>;
    // A place in line; 0 is none.
    using Ticket = std::uint64_t;

    explicit MemoryBudget(std::size_t capacity);

    // Calls grant with a reservation of `bytes` once they are free, at once when they are
    // (and then returns 0). A request larger than the whole budget waits for it all. grant
    // may run on any thread, without the budget's lock held; it should only post work
    // elsewhere.
    Ticket reserve(std::size_t bytes, Grant grant);
    // Leaves the line without a grant: whoever waited behind moves up at once. A ticket
    // already granted, or 0, changes nothing.
    void cancel(Ticket ticket);

    // For work that must not wait: a reservation of `bytes` when they are free (see above
    // while someone waits), an empty one otherwise.
    Reservation tryReserve(std::size_t bytes, Taker taker = Taker::Answer);

    // Forgets every waiter without granting it: the server has stopped and no strand will
    // run their work again.
    void dropWaiters();

    std::size_t capacity() const { return capacity_; }
    std::size_t inUse() const;
    std::size_t waiting() const;
    // How often the head of the line has left it, granted or not: a waiter whose line does not
    // move for long can tell. Those behind it leaving does not count: nothing ahead moved.
    std::uint64_t lineMoves() const;

private:
    struct Waiter {
        Ticket ticket;
        std::size_t bytes;
        Grant grant;
    };

    bool tryTake(std::size_t bytes, Taker taker);
    void release(std::size_t bytes);
    // Grants the waiters that fit, from the head; with the lock held.
    void grantFittingLocked(std::vector<Waiter>& granted);
    // Calls the grants, without the lock.
    void hand(std::vector<Waiter>& granted);
    std::size_t fitting(std::size_t bytes) const { return bytes < capacity_ ? bytes : capacity_; }

    const std::size_t capacity_;
    mutable std::mutex mutex_;
    std::size_t inUse_ = 0;
    std::deque<Waiter> waiters_;
    // While someone waits: what answers, which cannot wait, may still take.
    std::size_t spare_ = 0;
    Ticket lastTicket_ = 0;
    std::uint64_t lineMoves_ = 0;
};

}  // namespace vx::util
