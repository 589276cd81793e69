#include "http_client/AbandonedLookups.h"

namespace vx::shared::agents::measurements::http {

AbandonedLookups::AbandonedLookups(std::size_t most, Clock::duration counted) : most_(most), counted_(counted) {}

AbandonedLookups& AbandonedLookups::ofProcess() {
    static AbandonedLookups lookups(32, std::chrono::seconds(60));
    return lookups;
}

bool AbandonedLookups::mayLeaveOne() {
    std::lock_guard<std::mutex> lock(mutex_);
    forgetOldLocked(Clock::now());
    return left_.size() < most_;
}

void AbandonedLookups::leftOne() {
    std::lock_guard<std::mutex> lock(mutex_);
    left_.push_back(Clock::now());
}

std::size_t AbandonedLookups::counted() {
    std::lock_guard<std::mutex> lock(mutex_);
    forgetOldLocked(Clock::now());
    return left_.size();
}

void AbandonedLookups::forgetOldLocked(Clock::time_point now) {
    while (!left_.empty() && now - left_.front() >= counted_) {
        left_.pop_front();
    }
}

}  // namespace vx::shared::agents::measurements::http
