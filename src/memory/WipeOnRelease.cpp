// Every heap block is overwritten with zeros before glibc gets it back. Secrets pass through
// memory we do not own: JsonCpp's strings, libstdc++'s, libcurl's and OpenSSL's buffers,
// and blocks that realloc moved. Wiping on release covers all of them at one place; live
// buffers are wiped by their owners.
//
// Linked into the executable only: its free and realloc then take the place of glibc's for
// every library of the process. Sanitizer runtimes bring their own allocator, so such
// builds leave this out.
#include <malloc.h>
#include <string.h>

#include <cstddef>

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)

namespace {

// Most released blocks are small: two overlapping stores of a fixed width are written inline,
// which makes the wipe cost about a third of an explicit_bzero call.
inline void wipe(char* block, std::size_t bytes) noexcept {
    if (bytes >= 16 && bytes <= 32) {
        memset(block, 0, 16);
        memset(block + bytes - 16, 0, 16);
    } else if (bytes > 32 && bytes <= 64) {
        memset(block, 0, 32);
        memset(block + bytes - 32, 0, 32);
    } else if (bytes > 64 && bytes <= 128) {
        memset(block, 0, 64);
        memset(block + bytes - 64, 0, 64);
    } else {
        memset(block, 0, bytes);
    }
    // The block is about to be freed: without this the stores could be dropped as dead.
    asm volatile("" : : "r"(block) : "memory");
}

}  // namespace

extern "C" {

void* __libc_malloc(std::size_t size);
void __libc_free(void* block);
void* __libc_realloc(void* block, std::size_t size);

void free(void* block) noexcept {
    if (block != nullptr) {
        wipe(static_cast<char*>(block), malloc_usable_size(block));
        __libc_free(block);
    }
}

// glibc's realloc may move a block and release the old one unwiped; a growing block is
// therefore always moved here, and a shrinking one loses its tail to zeros first.
void* realloc(void* block, std::size_t size) noexcept {
    if (block == nullptr) {
        return __libc_malloc(size);
    }
    if (size == 0) {
        free(block);
        return nullptr;
    }
    const std::size_t usable = malloc_usable_size(block);
    if (size <= usable) {
        wipe(static_cast<char*>(block) + size, usable - size);
        return __libc_realloc(block, size);
    }
    void* grown = __libc_malloc(size);
    if (grown != nullptr) {
        memcpy(grown, block, usable);
        free(block);
    }
    return grown;
}

}  // extern "C"

#endif
