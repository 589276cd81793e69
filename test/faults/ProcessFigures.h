#pragma once

// Figures of this process (which runs the in-process service), for bounds that show a fault.

namespace vx::test {

// Peak resident memory so far (VmHWM), in MiB.
long peakResidentMiB();
// User and system CPU time used so far, in seconds.
double cpuSeconds();

// ASan's quarantine keeps freed blocks resident, so memory figures mean nothing there.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kMemoryIsMeaningful = false;
#else
constexpr bool kMemoryIsMeaningful = true;
#endif

}  // namespace vx::test
