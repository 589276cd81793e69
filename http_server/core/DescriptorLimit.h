#pragma once

#include <cstddef>

namespace vx::rc::core {

// Connections held at once, whatever the descriptor limit: each may hold a header block and
// a small body, and together they must stay well inside the process's memory bound.
constexpr std::size_t kMaxConnections = 512;
// Descriptors kept free for what a request needs besides its connection: the vault
// exchanges of both I/O threads (socket and resolver), the logs, a crash dump.
constexpr std::size_t kReservedDescriptors = 64;

// The connection cap under the soft RLIMIT_NOFILE as it is now, at least 1.
std::size_t connectionCapForDescriptorLimit();

}  // namespace vx::rc::core
