#include "http_server/core/BodyAdmission.h"

#include <algorithm>

namespace vx::rc::core {

namespace {

// Twice the header bound: as long to start the body as to send the header, and a stall's room.
constexpr std::chrono::seconds kBodyStartAllowance{10};
// The pace a body must keep on average after that; far below any local sender's.
constexpr std::uint64_t kMinBodyBytesPerSecond = 1024 * 1024;
// The bound every caller has always known for reading a body.
constexpr std::chrono::seconds kBodyTimeout{300};

}  // namespace

std::size_t bodyReservation(const boost::optional<std::uint64_t>& contentLength, std::size_t maxRequestSize) {
    if (!contentLength || *contentLength <= kSmallBodySize) {
        return 0;
    }
    // The parser already refused a length over the maximum.
    return static_cast<std::size_t>(std::min<std::uint64_t>(*contentLength, maxRequestSize));
}

std::size_t chunkedCapacity(std::size_t needed, std::size_t capacity, std::size_t maxRequestSize) {
    if (needed <= capacity || capacity >= maxRequestSize) {
        return 0;
    }
    std::size_t step = 1;
    while (step < needed && step < maxRequestSize / 2 + 1) {
        step *= 2;
    }
    return std::min(std::max(step, needed), maxRequestSize);
}

std::chrono::steady_clock::duration bodyAllowance(std::uint64_t bytesRead) {
    // Capped before the multiplication, which cannot overflow then.
    const auto counted = std::min<std::uint64_t>(bytesRead, kBodyTimeout.count() * kMinBodyBytesPerSecond);
    const std::chrono::microseconds paced(counted * 1000000 / kMinBodyBytesPerSecond);
    return std::min<std::chrono::steady_clock::duration>(kBodyStartAllowance + paced, kBodyTimeout);
}

}  // namespace vx::rc::core
