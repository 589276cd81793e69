#pragma once

#include <cstddef>
#include <cstdint>

#include <boost/optional/optional.hpp>

namespace vx::rc::core {

// Bodies up to this size are read without waiting for the request memory budget: the usual
// request must never queue behind large ones, and what each connection may hold this way
// is bounded by the connection cap.
constexpr std::size_t kSmallBodySize = 64 * 1024;

// The bytes a body reserves from the budget before any of it is read: nothing when there
// is no body or a small one, the declared length, or the maximum for a chunked body (the
// rest is given back when it ends).
std::size_t bodyReservation(const boost::optional<std::uint64_t>& contentLength, bool chunked,
                            std::size_t maxRequestSize);

}  // namespace vx::rc::core
