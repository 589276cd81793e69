#pragma once

#include <cstddef>

// The process's memory wiping, in one place. What is wiped where, and why:
// - `secureZero`: buffers that held keys, tokens or secret values, by their owners when done
//   (SecureBuffer and its allocator, the answer's JSON copies and body, header lines, and
//   the HTTP server's read buffer and written answer through its scrub hook).
// - `wipeStackBelow`: the stack a request handler ran on, after it returns (the entry wraps
//   each handler), since deep frames of libcurl, OpenSSL and JsonCpp leave copies there; and
//   an I/O thread's stack after it parsed a request (the HTTP server's stack scrub hook).
// - the heap hook (heap/WipeOnRelease.cpp, linked into executables only): every heap block
//   as glibc takes it back, for the memory no owner of ours wipes (libraries' buffers,
//   blocks realloc moved). It leaves glibc's own checks working and refuses any allocator
//   but glibc's.
namespace vx::util {

// Overwrites the bytes with zeros; never dropped by the optimiser.
void secureZero(void* bytes, std::size_t count) noexcept;

// Overwrites a bounded area of the calling thread's stack below the caller's frame.
void wipeStackBelow() noexcept;

// True once the heap hook wipes every block it takes back; owners that wipe a block only
// to release it may then leave that to the hook.
bool heapWipesOnRelease() noexcept;
// Called by the heap hook alone.
void setHeapWipesOnRelease() noexcept;

}  // namespace vx::util
