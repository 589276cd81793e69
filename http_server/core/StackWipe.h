#pragma once

namespace vx::rc::core {

// Overwrites a bounded area of the calling thread's stack below the caller's frame. Deep
// frames of work that has ended (libcurl, OpenSSL, JsonCpp, the dynamic linker saving
// vector registers on a first call) leave copies of the bytes they handled there.
void wipeStackBelow() noexcept;

}  // namespace vx::rc::core
