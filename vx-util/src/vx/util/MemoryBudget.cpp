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
        Reservation dying(std::move(*this));
        budget_ = std::move(other.budget_);
        bytes_ = other.bytes_;
        other.bytes_ = 0;
    }
    return *this;
}

void MemoryBudget::Reservation::shrinkTo(std::size_t bytes) {
    if (budget_ && bytes < bytes_) {
        const auto freed = bytes_ - bytes;
        bytes_ = bytes;
        budget_->release(freed);
    }
}

bool MemoryBudget::Reservation::tryGrowBy(std::size_t bytes) {
    if (!budget_ || !budget_->tryTake(bytes)) {
        return false;
    }
    bytes_ += bytes;
    return true;
}

MemoryBudget::MemoryBudget(std::size_t capacity) : capacity_(capacity) {}

void MemoryBudget::reserve(std::size_t bytes, Grant grant) {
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

MemoryBudget::Reservation MemoryBudget::tryReserve(std::size_t bytes) {
    if (!tryTake(bytes)) {
        return {};
    }
    return Reservation(shared_from_this(), bytes);
}

bool MemoryBudget::tryTake(std::size_t bytes) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Waiters go first, as in reserve.
    if (!waiters_.empty() || capacity_ - inUse_ < bytes) {
        return false;
    }
    inUse_ += bytes;
    return true;
}

void MemoryBudget::release(std::size_t bytes) {
    std::vector<Waiter> granted;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        inUse_ -= bytes;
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

void MemoryBudget::dropWaiters() {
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

std::size_t MemoryBudget::waiting() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return waiters_.size();
}

}  // namespace vx::util
