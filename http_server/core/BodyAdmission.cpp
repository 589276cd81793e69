#include "http_server/core/BodyAdmission.h"

#include <algorithm>

namespace vx::rc::core {

std::size_t bodyReservation(const boost::optional<std::uint64_t>& contentLength, bool chunked,
                            std::size_t maxRequestSize) {
    if (chunked) {
        return maxRequestSize;
    }
    if (!contentLength || *contentLength <= kSmallBodySize) {
        return 0;
    }
    // The parser already refused a length over the maximum.
    return static_cast<std::size_t>(std::min<std::uint64_t>(*contentLength, maxRequestSize));
}

}  // namespace vx::rc::core
