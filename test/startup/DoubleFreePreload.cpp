// Preloaded into the service by its start-up test: a library that frees one block twice, as a
// faulty library in the process would. glibc's check must still catch it and abort.
#include <cstdio>
#include <cstdlib>

namespace {

__attribute__((constructor)) void freeOneBlockTwice() {
    void* volatile block = std::malloc(40);
    std::free(block);
    std::free(block);
    // Only reached when the second free went unnoticed: the block is then handed out twice.
    void* first = std::malloc(40);
    void* second = std::malloc(40);
    std::fprintf(stderr, "double free unnoticed: %s\n", first == second ? "one block handed out twice" : "no abort");
}

}  // namespace
