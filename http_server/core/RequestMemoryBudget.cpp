/*
 * Hands out byte shares of a fixed capacity in strict arrival order: reserve grants at once only
 * when nobody waits and room remains, otherwise it queues the grant callback. Each Reservation
 * gives its bytes back on destruction or shrinkTo, and release then grants waiters from the front
 * while they fit. Grant callbacks run outside the mutex, and reservations keep the budget alive
 * through shared_from_this.
 */
#include "http_server/core/RequestMemoryBudget.h"

#include <utility>
#include <vector>

namespace vx::rc::core {

RequestMemoryBudget::Reservation::Reservation(std::shared_ptr<RequestMemoryBudget> budget, std::size_t bytes)
    : budget_(std::move(budget)), bytes_(bytes) {}

RequestMemoryBudget::Reservation::~Reservation() {
    if (budget_) {
        budget_->release(bytes_);
    }
}

RequestMemoryBudget::Reservation::Reservation(Reservation&& other) noexcept
    : budget_(std::move(other.budget_)), bytes_(other.bytes_) {
    // With its budget pointer moved out and zero bytes, the source releases nothing when it dies.
    other.bytes_ = 0;
}

RequestMemoryBudget::Reservation& RequestMemoryBudget::Reservation::operator=(Reservation&& other) noexcept {
    if (this != &other) {
        // The old share moves into a local that releases it at scope end, before this takes over
        // the other's share.
        Reservation dying(std::move(*this));
        budget_ = std::move(other.budget_);
        bytes_ = other.bytes_;
        other.bytes_ = 0;
    }
    return *this;
}

void RequestMemoryBudget::Reservation::shrinkTo(std::size_t bytes) {
    if (budget_ && bytes < bytes_) {
        const auto freed = bytes_ - bytes;
        bytes_ = bytes;
        budget_->release(freed);
    }
}

RequestMemoryBudget::RequestMemoryBudget(std::size_t capacity) : capacity_(capacity) {}

void RequestMemoryBudget::reserve(std::size_t bytes, Grant grant) {
    const auto needed = fitting(bytes);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Nobody overtakes a waiter, or a steady stream of small bodies could starve a large one.
        if (!waiters_.empty() || capacity_ - inUse_ < needed) {
            waiters_.push_back(Waiter{needed, std::move(grant)});
            return;
        }
        inUse_ += needed;
    }
    grant(Reservation(shared_from_this(), needed));
}

void RequestMemoryBudget::release(std::size_t bytes) {
    std::vector<Waiter> granted;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        inUse_ -= bytes;
        // Stops at the first waiter that does not fit, even if later ones would, so arrival order
        // holds.
        while (!waiters_.empty() && capacity_ - inUse_ >= waiters_.front().bytes) {
            inUse_ += waiters_.front().bytes;
            granted.push_back(std::move(waiters_.front()));
            waiters_.pop_front();
        }
    }
    for (auto& waiter : granted) {
        waiter.grant(Reservation(shared_from_this(), waiter.bytes));
    }
}

void RequestMemoryBudget::dropWaiters() {
    std::deque<Waiter> dropped;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Swapping under the lock lets the dropped grant callbacks be destroyed after it is
        // released.
        dropped.swap(waiters_);
    }
}

std::size_t RequestMemoryBudget::inUse() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return inUse_;
}

std::size_t RequestMemoryBudget::waiting() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return waiters_.size();
}

}  // namespace vx::rc::core
