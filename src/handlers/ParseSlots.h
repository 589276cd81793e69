#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>

namespace vx::rc::vault_accessor::handlers {

// Lets a fixed number of threads at a time build a request's JSON tree. A tree costs 100 to
// 170 bytes per value, and requests run side by side up to the connection cap: without
// this, trees built at once would be bounded only by that cap. Parsing takes milliseconds,
// so waiting for a slot costs little.
class ParseSlots {
public:
    explicit ParseSlots(std::size_t slots) : free_(slots) {}
    ParseSlots(const ParseSlots&) = delete;
    ParseSlots& operator=(const ParseSlots&) = delete;

    // Holds one slot for its lifetime.
    class Slot {
    public:
        explicit Slot(ParseSlots& slots);
        ~Slot();
        Slot(const Slot&) = delete;
        Slot& operator=(const Slot&) = delete;

    private:
        ParseSlots& slots_;
    };

private:
    std::mutex mutex_;
    std::condition_variable freed_;
    std::size_t free_;
};

}  // namespace vx::rc::vault_accessor::handlers
