#pragma once

#include <cstddef>

namespace vx::rc::vault_accessor {

// The largest request the service reads. A getCredentials document is a few hundred bytes;
// this leaves room for very long secret lists while keeping what hostile local callers can
// make the process hold (together with the server's memory budget) far below 256 MiB.
constexpr std::size_t kMaxRequestSize = 8 * 1024 * 1024;

// Bytes of large request bodies held at once by the whole process: four maximum requests.
constexpr std::size_t kMemoryBudget = 4 * kMaxRequestSize;

// The stack a request's handler runs on. Its frames (HTTPS through libcurl and OpenSSL,
// logging) take a few tens of KiB, but the recursive JSON reader takes 256-384 KiB for a body
// nested to its depth limit of 1,000.
constexpr std::size_t kHandlerStackBytes = 1024 * 1024;

// Raises the soft descriptor limit to the hard one, so the connection cap and the vault
// exchanges get every descriptor the process may have. False when the limit stays.
bool raiseDescriptorLimit();

}  // namespace vx::rc::vault_accessor
