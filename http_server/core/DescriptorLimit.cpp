#include "http_server/core/DescriptorLimit.h"

#include <sys/resource.h>

#include <algorithm>

namespace vx::rc::core {

std::size_t connectionCapForDescriptorLimit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
        return kMaxConnections;
    }
    const auto soft = static_cast<std::size_t>(limit.rlim_cur);
    // Below the reserve (a tiny limit) one caller at a time is still better than none.
    const auto affordable = soft > kReservedDescriptors ? (soft - kReservedDescriptors) / kDescriptorsPerConnection : 0;
    return std::clamp<std::size_t>(affordable, 1, kMaxConnections);
}

}  // namespace vx::rc::core
