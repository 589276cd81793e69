#pragma once

namespace vx::util {

// Call once at start, before other threads exist. glibc gives threads up to eight heaps per
// core, and memory freed into one stays with it: after a burst of many request threads the
// process would keep megabytes it no longer uses. Two heaps serve two cores.
void shareHeapsAmongThreads();

}  // namespace vx::util
