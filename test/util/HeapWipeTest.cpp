// The heap hook as executables link it: blocks are wiped as they are released.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <thread>

// Reading blocks after they were freed is the point of these tests.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wuse-after-free"
#endif

namespace {

// glibc's thread-cache key, as a block in the cache shows it in its second word.
std::uintptr_t tcacheKey() {
    auto* probe = static_cast<volatile std::uintptr_t*>(std::malloc(24));
    std::free(const_cast<std::uintptr_t*>(probe));
    return probe[1];
}

// A thread that ends moves the blocks of its cache to its arena's bins with their key still in
// their second word; a later thread of that arena may get such a block back. Released again,
// it is wiped all the same past glibc's two words, though its key looks like a double free.
TEST(HeapWipeTest, ABlockWithAStaleCacheKeyIsWipedPastGlibcsWords) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "sanitizer build: the sanitizer's allocator replaces the heap hook";
#endif
    constexpr std::size_t kBytes = 40;
    constexpr std::size_t kKept = 2 * sizeof(void*);
    const std::uintptr_t key = tcacheKey();
    void* blocks[5];
    std::thread([&] {
        for (auto& block : blocks) {
            block = std::malloc(kBytes);
        }
        for (auto* block : blocks) {
            std::free(block);
        }
    }).join();
    int stale = 0;
    int wiped = 0;
    std::thread([&] {
        for (int i = 0; i < 5; ++i) {
            auto* block = static_cast<unsigned char*>(std::malloc(kBytes));
            std::uintptr_t second = 0;
            std::memcpy(&second, block + sizeof(void*), sizeof second);
            if (second != key) {
                continue;
            }
            ++stale;
            // Volatile: stores just before free are otherwise dropped as dead.
            auto* secret = static_cast<volatile unsigned char*>(block);
            for (std::size_t at = kKept; at < kBytes; ++at) {
                secret[at] = 'S';
            }
            std::free(block);
            const auto* freed = static_cast<volatile unsigned char*>(block);
            bool zero = true;
            for (std::size_t at = kKept; at < kBytes; ++at) {
                zero = zero && freed[at] == 0;
            }
            wiped += zero ? 1 : 0;
        }
    }).join();
    if (stale == 0) {
        GTEST_SKIP() << "this glibc hands out no block with a stale cache key";
    }
    EXPECT_EQ(wiped, stale) << "a block released with a stale cache key kept its bytes";
    RecordProperty("stale", stale);
}

}  // namespace
