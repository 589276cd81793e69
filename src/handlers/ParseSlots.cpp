/*
 * Slot works as a counting semaphore: it waits under the mutex until a slot is free and takes it,
 * and its destructor gives the slot back and wakes one waiter.
 */
#include "handlers/ParseSlots.h"

namespace vx::rc::vault_accessor::handlers {

ParseSlots::Slot::Slot(ParseSlots& slots) : slots_(slots) {
    std::unique_lock<std::mutex> lock(slots_.mutex_);
    // The predicate is checked again after every wakeup, so a spurious wakeup never takes a slot.
    slots_.freed_.wait(lock, [this] { return slots_.free_ > 0; });
    --slots_.free_;
}

ParseSlots::Slot::~Slot() {
    {
        std::lock_guard<std::mutex> lock(slots_.mutex_);
        ++slots_.free_;
    }
    slots_.freed_.notify_one();
}

}  // namespace vx::rc::vault_accessor::handlers
