// Every heap block is overwritten with zeros before glibc gets it back. Secrets pass through
// memory no owner of ours wipes: JsonCpp's strings, libstdc++'s, libcurl's and OpenSSL's
// buffers, and blocks that realloc moved. Linked into executables only: this free and realloc
// then take the place of glibc's for every library of the process. Sanitizer runtimes bring
// their own allocator, so such builds leave this out.
//
// glibc's own checks stay on, and the hook never breaks one of glibc's lists. A block in a
// thread cache carries the cache's key word (learned once, from a probe block) and keeps its
// first two words; a block in a normal bin is marked free in its neighbour's header and goes
// to glibc untouched; glibc then reports the double free and aborts. A fast-bin block looks in use; its first word is
// glibc's list link, so blocks of fast-bin size are wiped from their second word on: glibc
// itself overwrites the first with a link (thread cache or fast bin) as it takes the block.
//
// The hook knows glibc's heap only. When another allocator provides malloc (a preloaded
// jemalloc, say) it passes every call on to that allocator and the process refuses to start.
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <malloc.h>
#include <sched.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "vx/util/SecureWipe.h"

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)

extern "C" {
void* __libc_malloc(std::size_t size);
void __libc_free(void* block);
void* __libc_realloc(void* block, std::size_t size);
}

namespace {

enum class Heap { Unknown, Learning, Glibc, Foreign };

std::atomic<Heap> heap{Heap::Unknown};
thread_local bool learningHere = false;
// Written before heap turns to Glibc or Foreign, read only after.
std::uintptr_t tcacheKey = 0;
void (*foreignFree)(void*) = nullptr;
void* (*foreignRealloc)(void*, std::size_t) = nullptr;
char foreignLibrary[256] = "";

// glibc's default fast-bin bound, pinned at start-up so that the rule above holds whatever
// the process's tunables say.
constexpr std::size_t kFastChunkBytes = 64 * sizeof(std::size_t) / 4;
constexpr std::uintptr_t kPrevInUse = 1;
constexpr std::uintptr_t kMmapped = 2;
constexpr std::uintptr_t kNonMainArena = 4;
constexpr std::uintptr_t kFlagBits = 7;
// The size and alignment of the heaps of glibc's other arenas on 64-bit systems; each starts
// with its heap_info, whose third word is how much of it is in use. glibc.malloc.hugetlb=2 or
// a page size makes them four huge pages instead (arenaHeapBytes).
constexpr std::uintptr_t kArenaHeapBytes = 64 * 1024 * 1024;
constexpr std::uintptr_t kHugePagesPerArenaHeap = 4;
// Written before heap turns to Glibc, read only after.
std::uintptr_t arenaHeapBytes = kArenaHeapBytes;

// A decimal or 0x-prefixed number at text, as glibc's tunables read it; 0 when there is none.
std::uintptr_t numberAt(const char* text) {
    std::uintptr_t value = 0;
    const bool hex = text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    for (const char* digit = hex ? text + 2 : text;; ++digit) {
        const char c = *digit;
        std::uintptr_t next = 0;
        if (c >= '0' && c <= '9') {
            next = static_cast<std::uintptr_t>(c - '0');
        } else if (hex && c >= 'a' && c <= 'f') {
            next = static_cast<std::uintptr_t>(c - 'a' + 10);
        } else if (hex && c >= 'A' && c <= 'F') {
            next = static_cast<std::uintptr_t>(c - 'A' + 10);
        } else {
            return value;
        }
        value = value * (hex ? 16 : 10) + next;
    }
}

// The default huge page size as glibc reads it (Hugepagesize in /proc/meminfo); 0 when unknown.
// Read without the heap, which is being learned.
std::uintptr_t defaultHugePageBytes() {
    char text[4096];
    const int fd = open("/proc/meminfo", O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return 0;
    }
    const ssize_t count = read(fd, text, sizeof text - 1);
    close(fd);
    if (count <= 0) {
        return 0;
    }
    text[count] = '\0';
    const char* line = strstr(text, "Hugepagesize:");
    if (line == nullptr) {
        return 0;
    }
    line += strlen("Hugepagesize:");
    while (*line == ' ') {
        ++line;
    }
    return numberAt(line) * 1024;
}

// glibc sizes its arena heaps to four huge pages when glibc.malloc.hugetlb asks for huge pages
// it can name: 2 for the default size, a larger value for that size when the system has it;
// otherwise (0, 1 for transparent huge pages, a size it lacks) they stay 64 MiB.
std::uintptr_t learnArenaHeapBytes() {
    const char* tunables = getenv("GLIBC_TUNABLES");
    const char* setting = tunables != nullptr ? strstr(tunables, "glibc.malloc.hugetlb=") : nullptr;
    if (setting == nullptr) {
        return kArenaHeapBytes;
    }
    const std::uintptr_t value = numberAt(setting + strlen("glibc.malloc.hugetlb="));
    std::uintptr_t pageBytes = 0;
    if (value == 2) {
        pageBytes = defaultHugePageBytes();
    } else if (value > 2) {
        char directory[96];
        snprintf(directory, sizeof directory, "/sys/kernel/mm/hugepages/hugepages-%lukB",
                 static_cast<unsigned long>(value / 1024));
        pageBytes = access(directory, F_OK) == 0 ? value : 0;
    }
    return pageBytes != 0 ? kHugePagesPerArenaHeap * pageBytes : kArenaHeapBytes;
}

bool fromLibc(const void* symbol, const void* libcBase) {
    Dl_info info{};
    return dladdr(symbol, &info) != 0 && info.dli_fbase == libcBase;
}

// malloc and everything this hook calls must be glibc's, or the blocks are not glibc's.
bool heapIsGlibcs() {
    Dl_info libc{};
    if (dladdr(reinterpret_cast<void*>(&getpid), &libc) == 0) {
        return false;
    }
    const void* const functions[] = {
        reinterpret_cast<void*>(&malloc),         reinterpret_cast<void*>(&calloc),
        reinterpret_cast<void*>(&aligned_alloc),  reinterpret_cast<void*>(&posix_memalign),
        reinterpret_cast<void*>(&memalign),       reinterpret_cast<void*>(&malloc_usable_size),
        reinterpret_cast<void*>(&__libc_malloc),  reinterpret_cast<void*>(&__libc_free),
        reinterpret_cast<void*>(&__libc_realloc),
    };
    for (const void* function : functions) {
        if (!fromLibc(function, libc.dli_fbase)) {
            Dl_info owner{};
            if (dladdr(function, &owner) != 0 && owner.dli_fname != nullptr) {
                strncpy(foreignLibrary, owner.dli_fname, sizeof foreignLibrary - 1);
            }
            return false;
        }
    }
    return true;
}

// glibc 2.34+ marks a block in a thread cache with one random key per process in its second
// word and clears it when the block is handed out again; a probe shows the key. Without a
// cache (tuned off) there is no key and the key check is skipped.
std::uintptr_t learnTcacheKey() {
    constexpr std::size_t kProbeBytes = 24;
    auto* probe = static_cast<volatile std::uintptr_t*>(__libc_malloc(kProbeBytes));
    if (probe == nullptr) {
        return 0;
    }
    __libc_free(const_cast<std::uintptr_t*>(probe));
    const std::uintptr_t key = probe[1];
    auto* again = static_cast<volatile std::uintptr_t*>(__libc_malloc(kProbeBytes));
    const bool cached = again == probe && again[1] == 0;
    __libc_free(const_cast<std::uintptr_t*>(again));
    return cached ? key : 0;
}

Heap learn() {
    learningHere = true;
    Heap found = Heap::Foreign;
    if (heapIsGlibcs()) {
        mallopt(M_MXFAST, static_cast<int>(kFastChunkBytes));
        tcacheKey = learnTcacheKey();
        arenaHeapBytes = learnArenaHeapBytes();
        vx::util::setHeapWipesOnRelease();
        found = Heap::Glibc;
    } else {
        foreignFree = reinterpret_cast<void (*)(void*)>(dlsym(RTLD_NEXT, "free"));
        foreignRealloc = reinterpret_cast<void* (*)(void*, std::size_t)>(dlsym(RTLD_NEXT, "realloc"));
    }
    learningHere = false;
    return found;
}

// Glibc, Foreign, or Learning while another call on this thread is learning.
Heap heapKind() {
    Heap current = heap.load(std::memory_order_acquire);
    while (current == Heap::Unknown || current == Heap::Learning) {
        if (current == Heap::Learning) {
            if (learningHere) {
                return Heap::Learning;
            }
            sched_yield();
        } else if (heap.compare_exchange_strong(current, Heap::Learning, std::memory_order_acq_rel)) {
            current = learn();
            heap.store(current, std::memory_order_release);
            return current;
        }
        current = heap.load(std::memory_order_acquire);
    }
    return current;
}

std::uintptr_t chunkBytes(const void* block) { return static_cast<const std::uintptr_t*>(block)[-1] & ~kFlagBits; }

// True for a block glibc already holds as free: handing it on untouched lets glibc report it.
// The main arena is read as glibc grows it, one contiguous break: a block above the break
// comes from memory glibc mapped when the break could not grow (a non-contiguous main arena);
// its heap's end is unknown here, so it is taken as held and goes to glibc unwiped rather
// than have its neighbour read.
bool heldByGlibc(const void* block) {
    const auto* words = static_cast<const std::uintptr_t*>(block);
    const std::uintptr_t header = words[-1];
    if ((header & kMmapped) != 0) {
        return false;
    }
    const std::uintptr_t size = header & ~kFlagBits;
    const auto* nextHeader = reinterpret_cast<const std::uintptr_t*>(static_cast<const char*>(block) + size) - 1;
    // A block glibc merged into its top chunk (freed before) reaches to the heap's end, where
    // nothing may be read: glibc is left to report it.
    const auto end = reinterpret_cast<std::uintptr_t>(nextHeader + 1);
    if ((header & kNonMainArena) == 0) {
        if (end > reinterpret_cast<std::uintptr_t>(sbrk(0))) {
            return true;
        }
    } else {
        const auto arenaHeap = reinterpret_cast<std::uintptr_t>(block) & ~(arenaHeapBytes - 1);
        if (end > arenaHeap + reinterpret_cast<const std::size_t*>(arenaHeap)[2]) {
            return true;
        }
    }
    return (*nextHeader & kPrevInUse) == 0;
}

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

// A process whose heap this hook cannot wipe does not start. Runs before main, after the
// constructors of preloaded libraries.
__attribute__((constructor)) void refuseForeignHeap() {
    if (heapKind() != Heap::Foreign) {
        return;
    }
    char line[512];
    const int length = snprintf(line, sizeof line,
                                "%s: cannot start: malloc is not glibc's (%s is preloaded); released "
                                "memory could not be wiped\n",
                                program_invocation_short_name,
                                foreignLibrary[0] != '\0' ? foreignLibrary : "another allocator");
    if (length > 0) {
        [[maybe_unused]] const auto written = write(STDERR_FILENO, line, static_cast<std::size_t>(length));
    }
    _exit(78);  // EX_CONFIG
}

}  // namespace

extern "C" {

void free(void* block) noexcept {
    if (block == nullptr) {
        return;
    }
    switch (heapKind()) {
        case Heap::Glibc:
            if (tcacheKey != 0 && static_cast<const std::uintptr_t*>(block)[1] == tcacheKey) {
                // In a thread cache (freed twice), or a live block whose second word still holds
                // a stale key: glibc moves the blocks of a thread's cache to its bins as the
                // thread ends without clearing their keys, and a block handed out from a bin
                // keeps what its owner did not overwrite. Either way the words past glibc's
                // two are nobody's: wiped, and glibc checks its cache as it always does.
                const std::size_t usable = malloc_usable_size(block);
                if (usable > 2 * sizeof(void*)) {
                    wipe(static_cast<char*>(block) + 2 * sizeof(void*), usable - 2 * sizeof(void*));
                }
            } else if (!heldByGlibc(block)) {
                // A fast-bin sized block keeps its first word: it may be a fast bin's link.
                const std::size_t kept = chunkBytes(block) <= kFastChunkBytes ? sizeof(void*) : 0;
                wipe(static_cast<char*>(block) + kept, malloc_usable_size(block) - kept);
            }
            __libc_free(block);
            return;
        case Heap::Foreign:
            if (foreignFree != nullptr) {
                foreignFree(block);
            }
            return;
        default:
            // Released while the heap is being learned, on this thread: kept, unwiped; only
            // the loader's own bookkeeping can get here.
            return;
    }
}

// glibc's realloc may move a block and release the old one unwiped; a growing block is
// therefore always moved here, and a shrinking one loses its tail to zeros first.
void* realloc(void* block, std::size_t size) noexcept {
    const Heap kind = heapKind();
    if (kind == Heap::Foreign) {
        if (foreignRealloc == nullptr) {
            errno = ENOMEM;
            return nullptr;
        }
        return foreignRealloc(block, size);
    }
    if (block == nullptr) {
        return __libc_malloc(size);
    }
    if (kind != Heap::Glibc || (tcacheKey != 0 && static_cast<const std::uintptr_t*>(block)[1] == tcacheKey) ||
        heldByGlibc(block)) {
        return __libc_realloc(block, size);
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
