/*
 * Counts transfers that may leave a name look-up behind, and those that did, under one mutex.
 * mayLeaveOne reserves a place against most_. A Slot dying unkept gives the place back, while keep
 * turns it into a timestamp that forgetOldLocked drops once counted_ has passed.
 */
#include "http_client/AbandonedLookups.h"

#include <utility>

namespace vx::shared::agents::measurements::http {

AbandonedLookups::Slot::~Slot() {
    if (owner_) {
        owner_->giveBack();
    }
}

AbandonedLookups::Slot::Slot(Slot&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}

AbandonedLookups::Slot& AbandonedLookups::Slot::operator=(Slot&& other) noexcept {
    if (this != &other) {
        // The old owner moves into dying and is given back when dying leaves scope; only then does
        // this slot take over other's owner.
        Slot dying(std::move(*this));
        owner_ = std::exchange(other.owner_, nullptr);
    }
    return *this;
}

void AbandonedLookups::Slot::keep() {
    if (owner_) {
        std::exchange(owner_, nullptr)->keep();
    }
}

AbandonedLookups::AbandonedLookups(std::size_t most, Clock::duration counted) : most_(most), counted_(counted) {}

AbandonedLookups& AbandonedLookups::ofProcess() {
    static AbandonedLookups lookups(32, std::chrono::seconds(60));
    return lookups;
}

AbandonedLookups::Slot AbandonedLookups::mayLeaveOne() {
    std::lock_guard<std::mutex> lock(mutex_);
    forgetOldLocked(Clock::now());
    // Expired entries are dropped first. For example, with most_ 32, 20 running and 12 still
    // counted, the caller gets an empty Slot.
    if (running_ + left_.size() >= most_) {
        return {};
    }
    ++running_;
    return Slot(this);
}

std::size_t AbandonedLookups::counted() {
    std::lock_guard<std::mutex> lock(mutex_);
    forgetOldLocked(Clock::now());
    return running_ + left_.size();
}

void AbandonedLookups::giveBack() {
    std::lock_guard<std::mutex> lock(mutex_);
    --running_;
}

void AbandonedLookups::keep() {
    std::lock_guard<std::mutex> lock(mutex_);
    --running_;
    // Counted from when the transfer gave up: the thread left behind runs on from there.
    left_.push_back(Clock::now());
}

void AbandonedLookups::forgetOldLocked(Clock::time_point now) {
    while (!left_.empty() && now - left_.front() >= counted_) {
        left_.pop_front();
    }
}

}  // namespace vx::shared::agents::measurements::http
