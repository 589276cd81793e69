#pragma once

// Figures of this process (which runs the in-process service), for bounds that show a fault.

namespace vx::test {

// Peak resident memory so far (VmHWM), in MiB.
long peakResidentMiB();
// User and system CPU time used so far, in seconds.
double cpuSeconds();

// ASan's quarantine keeps freed blocks resident and TSan's shadow grows with every byte
// touched, so memory figures mean nothing under either.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kMemoryIsMeaningful = false;
#else
constexpr bool kMemoryIsMeaningful = true;
#endif

// The sanitizers' runtimes need descriptors of their own (UBSan checks that memory is
// readable through a pipe), so a process run out of them reports the runtime's failures.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kDescriptorsAreOurs = false;
#else
constexpr bool kDescriptorsAreOurs = true;
#endif

}  // namespace vx::test
