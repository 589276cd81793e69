#include "http_server/core/StackWipe.h"

#include <string.h>

#include <cstddef>

namespace vx::rc::core {
namespace {

// Deep enough for the handler's frames, and small enough to stay in the L1 cache
// (about 0.2 us a request; 64 KiB costs five times that).
constexpr std::size_t kWipedStackBytes = 32 * 1024;

}  // namespace

__attribute__((noinline)) void wipeStackBelow() noexcept {
    char area[kWipedStackBytes];
    explicit_bzero(area, sizeof area);
}

}  // namespace vx::rc::core
