#pragma once

#include <cstddef>

namespace vx::rc::core {

// Connections held at once, whatever the descriptor limit: each may hold a header block and
// a small body, and together they must stay well inside the process's memory bound.
constexpr std::size_t kMaxConnections = 512;
// Descriptors one connection may hold while its request waits on a vault: the caller's
// socket, the vault socket, libcurl's wake-up socket pair and, while a host name is
// resolved, the resolver's socket pair.
constexpr std::size_t kDescriptorsPerConnection = 6;
// Descriptors kept free besides the connections: the listening socket, the event queue,
// the logs, certificate files, a crash dump.
constexpr std::size_t kReservedDescriptors = 64;

// The connection cap under the soft RLIMIT_NOFILE as it is now, at least 1.
std::size_t connectionCapForDescriptorLimit();

}  // namespace vx::rc::core
