#include "http_server/core/StackWipe.h"

#include <string.h>

#include <cstddef>

namespace vx::rc::core {
namespace {

// The handler's frames reach about 11 KiB below the route (HTTPS, libcurl and OpenSSL
// included). More costs request-path throughput: 32 KiB displaces much of the L1 cache.
constexpr std::size_t kWipedStackBytes = 16 * 1024;

}  // namespace

__attribute__((noinline)) void wipeStackBelow() noexcept {
    char area[kWipedStackBytes];
    explicit_bzero(area, sizeof area);
}

}  // namespace vx::rc::core
