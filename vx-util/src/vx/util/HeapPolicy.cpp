/*
 * Caps glibc's malloc arenas at two, so all threads share them.
 */
#include "vx/util/HeapPolicy.h"

#include <malloc.h>

namespace vx::util {

namespace {

constexpr int kHeaps = 2;

}  // namespace

void shareHeapsAmongThreads() { mallopt(M_ARENA_MAX, kHeaps); }

}  // namespace vx::util
