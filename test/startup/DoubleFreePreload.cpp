// Preloaded into the service by its start-up test: a library that frees one block twice, as a
// faulty library in the process would. glibc's check must still catch it and abort. Where the
// block is when it is freed again follows VX_DOUBLE_FREE: "cache" (a thread cache, the
// default), "fast" (a fast bin: the thread cache for its size is full), "bin" (a normal bin:
// too large for both), "top" (merged into the heap's top chunk) or "arena" (a thread cache
// of another thread, whose blocks live in a heap of another arena).
#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

void freeOneBlockTwiceIn(const char* where) {
    const bool fast = where != nullptr && std::strcmp(where, "fast") == 0;
    const bool top = where != nullptr && std::strcmp(where, "top") == 0;
    const std::size_t size = top || (where != nullptr && std::strcmp(where, "bin") == 0) ? 4000 : 40;
    void* fillers[8] = {};
    if (fast) {
        for (auto& filler : fillers) {
            filler = std::malloc(size);
        }
    }
    void* volatile block = std::malloc(size);
    void* neighbour = top ? nullptr : std::malloc(size);  // keeps the block from merging into the top
    if (fast) {
        for (auto* filler : fillers) {
            std::free(filler);
        }
    }
    std::free(block);
    std::free(block);
    // Only reached when the second free went unnoticed: the block is then handed out twice.
    void* first = std::malloc(size);
    void* second = std::malloc(size);
    std::fprintf(stderr, "double free unnoticed: %s\n", first == second ? "one block handed out twice" : "no abort");
    (void)neighbour;
}

__attribute__((constructor)) void freeOneBlockTwice() {
    const char* where = std::getenv("VX_DOUBLE_FREE");
    if (where != nullptr && std::strcmp(where, "arena") == 0) {
        pthread_t thread;
        if (pthread_create(&thread, nullptr, [](void*) -> void* {
                // Blocks freed once first: every free of this arena's blocks reads its heap.
                std::free(std::malloc(100));
                freeOneBlockTwiceIn("cache");
                return nullptr;
            }, nullptr) == 0) {
            pthread_join(thread, nullptr);
        }
        return;
    }
    freeOneBlockTwiceIn(where);
}

}  // namespace
