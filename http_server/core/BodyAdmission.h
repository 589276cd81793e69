#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

#include <boost/optional/optional.hpp>

namespace vx::rc::core {

// Bodies up to this size are read without waiting for the request memory budget: the usual
// request must never queue behind large ones, and what each connection may hold this way
// is bounded by the connection cap.
constexpr std::size_t kSmallBodySize = 64 * 1024;

// The bytes a body reserves from the budget before any of it is read: its declared length
// when that is over kSmallBodySize, else nothing. A chunked body declares nothing and pays
// as it grows (chunkedCapacity).
std::size_t bodyReservation(const boost::optional<std::uint64_t>& contentLength, std::size_t maxRequestSize);

// The capacity a chunked body's buffer needs before up to `needed` bytes can land in it:
// the next power of two, at most maxRequestSize; 0 while `capacity` already suffices.
// Doubling keeps the copies few, and a body never holds more than twice what it sent.
// Beyond kSmallBodySize, the whole capacity is held from the budget.
std::size_t chunkedCapacity(std::size_t needed, std::size_t capacity, std::size_t maxRequestSize);

// How long after its reading began a body may take, once `bytesRead` of it have arrived:
// 10 s plus 1 s per MiB, never more than 300 s. A caller that stalls or trickles is cut
// off within seconds instead of holding its share of the budget; a loopback caller sends
// the largest body in milliseconds.
std::chrono::steady_clock::duration bodyAllowance(std::uint64_t bytesRead);

}  // namespace vx::rc::core
