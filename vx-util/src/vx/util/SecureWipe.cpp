#include "vx/util/SecureWipe.h"

#include <string.h>

#include <atomic>

namespace vx::util {
namespace {

// A handler's frames reach about 11 KiB below the entry's wrapper (HTTPS, libcurl and
// OpenSSL included). More costs request-path throughput: 32 KiB displaces much of the L1 cache.
constexpr std::size_t kWipedStackBytes = 16 * 1024;

std::atomic<bool> heapHookActive{false};

}  // namespace

void secureZero(void* bytes, std::size_t count) noexcept {
    if (bytes != nullptr && count > 0) {
        explicit_bzero(bytes, count);
    }
}

__attribute__((noinline)) void wipeStackBelow() noexcept {
    char area[kWipedStackBytes];
    explicit_bzero(area, sizeof area);
    // Keeps the frame, and so the stores, from being folded away.
    asm volatile("" : : "r"(area) : "memory");
}

bool heapWipesOnRelease() noexcept { return heapHookActive.load(std::memory_order_relaxed); }

void setHeapWipesOnRelease() noexcept { heapHookActive.store(true, std::memory_order_relaxed); }

}  // namespace vx::util
