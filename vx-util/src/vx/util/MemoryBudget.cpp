/*
 * Keeps a shared byte budget with a first-come waiting line. reserve either grants a Reservation
 * at once or queues the request under a ticket; release, and cancelling the head, then grant
 * waiters from the front while they fit. A Reservation returns its bytes when destroyed and can
 * shrink, grow or absorb another. tryTake lets non-body takers borrow only from spare_, the room
 * that was free when the current head began to wait. Grant callbacks run only after mutex_ is
 * released, and shared_from_this requires the budget to be owned by a shared_ptr.
 */
#include "vx/util/MemoryBudget.h"

#include <utility>
#include <vector>

namespace vx::util {

MemoryBudget::Reservation::Reservation(std::shared_ptr<MemoryBudget> budget, std::size_t bytes)
    : budget_(std::move(budget)), bytes_(bytes) {}

MemoryBudget::Reservation::~Reservation() {
    if (budget_) {
        budget_->release(bytes_);
    }
}

MemoryBudget::Reservation::Reservation(Reservation&& other) noexcept
    : budget_(std::move(other.budget_)), bytes_(other.bytes_) {
    other.bytes_ = 0;
}

MemoryBudget::Reservation& MemoryBudget::Reservation::operator=(Reservation&& other) noexcept {
    if (this != &other) {
        // The old holdings move into dying and go back to the budget when it is destroyed at the
        // end of this block, after other's have been taken over.
        Reservation dying(std::move(*this));
        budget_ = std::move(other.budget_);
        bytes_ = other.bytes_;
        other.bytes_ = 0;
    }
    return *this;
}

void MemoryBudget::Reservation::shrinkTo(std::size_t bytes) {
    // Only shrinks; a larger size is ignored. Example: with 100 held, shrinkTo(60) returns 40.
    if (budget_ && bytes < bytes_) {
        const auto freed = bytes_ - bytes;
        bytes_ = bytes;
        budget_->release(freed);
    }
}

bool MemoryBudget::Reservation::tryGrowBy(std::size_t bytes, Taker taker) {
    if (!budget_ || !budget_->tryTake(bytes, taker)) {
        return false;
    }
    bytes_ += bytes;
    return true;
}

void MemoryBudget::Reservation::absorb(Reservation& other) {
    if (!budget_) {
        *this = std::move(other);
        return;
    }
    if (this == &other || other.budget_ != budget_) {
        return;
    }
    bytes_ += other.bytes_;
    other.bytes_ = 0;
    other.budget_.reset();
}

MemoryBudget::MemoryBudget(std::size_t capacity) : capacity_(capacity) {}

MemoryBudget::Ticket MemoryBudget::reserve(std::size_t bytes, Grant grant) {
    const auto needed = fitting(bytes);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Nobody overtakes a waiter, or a steady stream of small bodies could starve a large one.
        if (!waiters_.empty() || capacity_ - inUse_ < needed) {
            // spare_ is fixed when the line starts. Example: capacity 100 and inUse 70 set it to
            // 30, and a later 20-byte answer leaves 10.
            if (waiters_.empty()) {
                spare_ = capacity_ - inUse_;
            }
            waiters_.push_back(Waiter{++lastTicket_, needed, std::move(grant)});
            // A queued request gets a fresh ticket to pass to cancel; an immediate grant returns
            // 0.
            return lastTicket_;
        }
        inUse_ += needed;
    }
    // Called after the lock is released, so a grant that reserves or releases again does not
    // deadlock on mutex_.
    grant(Reservation(shared_from_this(), needed));
    return 0;
}

void MemoryBudget::cancel(Ticket ticket) {
    std::vector<Waiter> granted;
    // Declared outside the lock, so the removed callback is destroyed only after mutex_ is
    // released.
    Grant dropped;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto waiter = waiters_.begin(); waiter != waiters_.end(); ++waiter) {
            if (waiter->ticket == ticket) {
                const bool head = waiter == waiters_.begin();
                dropped = std::move(waiter->grant);
                waiters_.erase(waiter);
                // Removing a waiter behind the head frees nothing for anyone.
                if (head) {
                    ++lineMoves_;
                    // The next in line starts afresh with what is free now.
                    spare_ = capacity_ - inUse_;
                    grantFittingLocked(granted);
                }
                break;
            }
        }
    }
    hand(granted);
}

MemoryBudget::Reservation MemoryBudget::tryReserve(std::size_t bytes, Taker taker) {
    if (!tryTake(bytes, taker)) {
        return {};
    }
    return Reservation(shared_from_this(), bytes);
}

bool MemoryBudget::tryTake(std::size_t bytes, Taker taker) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (capacity_ - inUse_ < bytes) {
        return false;
    }
    if (!waiters_.empty()) {
        // Only answers, and only from what was spare when the head began to wait (see the
        // class comment); a body can wait in line instead.
        if (taker == Taker::Body || spare_ < bytes) {
            return false;
        }
        spare_ -= bytes;
    }
    inUse_ += bytes;
    return true;
}

void MemoryBudget::release(std::size_t bytes) {
    std::vector<Waiter> granted;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        inUse_ -= bytes;
        grantFittingLocked(granted);
    }
    hand(granted);
}

void MemoryBudget::grantFittingLocked(std::vector<Waiter>& granted) {
    const bool waited = !waiters_.empty();
    // Strict order: a head that does not fit blocks the smaller waiters behind it.
    while (!waiters_.empty() && capacity_ - inUse_ >= waiters_.front().bytes) {
        inUse_ += waiters_.front().bytes;
        granted.push_back(std::move(waiters_.front()));
        waiters_.pop_front();
        ++lineMoves_;
    }
    // Example: with capacity 100, granting a 50-byte head at inUse 30 sets spare_ to 20 for the
    // new head.
    if (waited && !granted.empty()) {
        spare_ = capacity_ - inUse_;
    }
}

void MemoryBudget::hand(std::vector<Waiter>& granted) {
    for (auto& waiter : granted) {
        waiter.grant(Reservation(shared_from_this(), waiter.bytes));
    }
}

void MemoryBudget::dropWaiters() {
    // The queued callbacks are destroyed when dropped leaves scope, after the lock is released;
    // none of them is called.
    std::deque<Waiter> dropped;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        dropped.swap(waiters_);
    }
}

std::size_t MemoryBudget::inUse() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return inUse_;
}

std::uint64_t MemoryBudget::lineMoves() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return lineMoves_;
}

std::size_t MemoryBudget::waiting() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return waiters_.size();
}

}  // namespace vx::util
