#pragma once

#include <cstddef>
#include <string_view>
#include <utility>
#include <vector>

#include "clients/WipingAllocator.h"
#include "vx/util/MemoryBudget.h"

namespace vx::rc::vault_accessor::clients {

// A byte buffer for secret material: no spare capacity, every block wiped once before
// release (by the allocator, which sees every block the buffer lets go), and always one
// trailing NUL after the content so it reads as a C string. It may carry the share of the
// memory budget that pays for it; the share goes with the buffer and is never copied.
template <typename Allocator>
class BasicSecureBuffer {
public:
    using Share = vx::util::MemoryBudget::Reservation;

    BasicSecureBuffer() : bytes_(1, '\0') {}
    BasicSecureBuffer(const BasicSecureBuffer& other) : bytes_(other.bytes_) {}  // exact: a copy has no spare
    BasicSecureBuffer(BasicSecureBuffer&&) noexcept = default;

    BasicSecureBuffer& operator=(const BasicSecureBuffer& other) {
        if (this != &other) {
            BasicSecureBuffer copy(other);
            *this = std::move(copy);
        }
        return *this;
    }

    // The old block goes back through the allocator, which wipes it.
    BasicSecureBuffer& operator=(BasicSecureBuffer&& other) noexcept = default;

    ~BasicSecureBuffer() = default;

    // Inserts the bytes before the trailing NUL. Growth takes a block of exactly the
    // needed size.
    void append(const char* data, std::size_t count) {
        if (count == 0) {
            return;
        }
        reserveFor(count);
        bytes_.insert(bytes_.end() - 1, data, data + count);
    }

    void append(std::string_view text) { append(text.data(), text.size()); }

    // Makes room for exactly `count` more bytes of content in one block, so appending them
    // copies nothing more (an answer of declared length, say).
    void reserveFor(std::size_t count) {
        if (bytes_.empty()) {
            bytes_.assign(1, '\0');  // a moved-from buffer
        }
        const std::size_t needed = bytes_.size() + count;
        if (needed > bytes_.capacity()) {
            Storage grown;
            grown.reserve(needed);
            grown.insert(grown.end(), bytes_.begin(), bytes_.end());
            bytes_.swap(grown);
        }
    }

    void keepShare(Share share) { share_ = std::move(share); }
    // Hands the share to whoever pays for these bytes from now on (the answer they become).
    Share takeShare() { return std::move(share_); }
    std::size_t sharedBytes() const { return share_.bytes(); }

    // The content followed by a NUL.
    const char* c_str() const { return bytes_.empty() ? "" : bytes_.data(); }
    std::size_t size() const { return bytes_.empty() ? 0 : bytes_.size() - 1; }
    bool empty() const { return size() == 0; }
    std::string_view view() const { return {c_str(), size()}; }
    // Bytes held including the trailing NUL, and the block size behind them.
    std::size_t storedSize() const { return bytes_.size(); }
    std::size_t capacity() const { return bytes_.capacity(); }

private:
    using Storage = std::vector<char, Allocator>;

    Share share_;  // declared first, so it is released after the block is wiped and freed
    Storage bytes_;
};

using SecureBuffer = BasicSecureBuffer<WipingAllocator<char>>;

}  // namespace vx::rc::vault_accessor::clients
