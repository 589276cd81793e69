/*
 * Tests BasicSecureBuffer through a WipingAllocator whose block policy, InspectedBlocks, logs the
 * size of every block acquired and released and checks that each released block is all zeros
 * before passing it on to HeapBlocks. The logs are static and shared, so SetUp clears them and
 * each test compares exact size sequences. A buffer always keeps a trailing NUL, so every block
 * holds the content plus one byte. The tests cover growth to exact sizes, reserving ahead of
 * appends, moves that hand over the block, and copies of exact size.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "clients/SecureBuffer.h"

namespace {

using vx::rc::vault_accessor::clients::BasicSecureBuffer;
using vx::rc::vault_accessor::clients::HeapBlocks;
using vx::rc::vault_accessor::clients::WipingAllocator;

// Records every block the allocator asks for and whether it was all zeros when released.
struct InspectedBlocks {
    static std::vector<size_t> acquired;
    static std::vector<size_t> released;
    static bool everyReleasedBlockWiped;

    static void* acquire(size_t bytes) {
        acquired.push_back(bytes);
        return HeapBlocks::acquire(bytes);
    }
    static void release(void* block, size_t bytes) noexcept {
        const auto* data = static_cast<const unsigned char*>(block);
        for (size_t i = 0; i < bytes; ++i) {
            // The check runs at release time, so the allocator must wipe the block before it calls
            // release. One nonzero byte in any block clears the flag until the next clear.
            everyReleasedBlockWiped = everyReleasedBlockWiped && data[i] == 0;
        }
        released.push_back(bytes);
        HeapBlocks::release(block, bytes);
    }
    static void clear() {
        acquired.clear();
        released.clear();
        everyReleasedBlockWiped = true;
    }
};
// These out-of-class definitions are needed because the static members are not inline.
std::vector<size_t> InspectedBlocks::acquired;
std::vector<size_t> InspectedBlocks::released;
bool InspectedBlocks::everyReleasedBlockWiped = true;

using Buffer = BasicSecureBuffer<WipingAllocator<char, InspectedBlocks>>;

class SecureBufferTest : public ::testing::Test {
protected:
    void SetUp() override { InspectedBlocks::clear(); }
};

TEST_F(SecureBufferTest, NewBufferHoldsOnlyTheTrailingNul) {
    const Buffer buffer;
    EXPECT_TRUE(buffer.empty());
    // storedSize counts the NUL, so even an empty buffer owns a one-byte block.
    EXPECT_EQ(buffer.storedSize(), 1u);
    EXPECT_STREQ(buffer.c_str(), "");
}

TEST_F(SecureBufferTest, GrowsToExactlyTheNeededSizeAndWipesEveryOldBlock) {
    {
        Buffer buffer;
        buffer.append("secret", 6);
        buffer.append("", 0);  // nothing to do, no new block
        // The bytes are appended by their std::string length, so the embedded NUL counts as
        // content.
        buffer.append(std::string("\0xy", 3));
        EXPECT_EQ(buffer.size(), 9u);
        // 9 bytes of content plus the NUL gives 10.
        EXPECT_EQ(buffer.capacity(), 10u);
        EXPECT_EQ(buffer.c_str()[9], '\0');
        EXPECT_EQ(buffer.view(), std::string("secret\0xy", 9));
        // 1 is for the new empty buffer, 7 for "secret" plus NUL, and 10 after the three-byte
        // append. The empty append took no block.
        EXPECT_EQ(InspectedBlocks::acquired, (std::vector<size_t>{1, 7, 10}));
        EXPECT_EQ(InspectedBlocks::released, (std::vector<size_t>{1, 7}));
    }
    // The buffer's destructor releases the last block.
    EXPECT_EQ(InspectedBlocks::released, (std::vector<size_t>{1, 7, 10}));
    EXPECT_TRUE(InspectedBlocks::everyReleasedBlockWiped);
}

// A 4 MiB answer in 16 KiB pieces: with its length declared up front one exact block takes
// every piece; without, each piece takes a new exact block and the old one is wiped.
TEST_F(SecureBufferTest, DeclaredLengthTakesOneExactBlock) {
    constexpr size_t piece = 16 * 1024;
    constexpr size_t total = 4 * 1024 * 1024;
    const std::string bytes(piece, 's');
    for (const bool declared : {true, false}) {
        SCOPED_TRACE(declared ? "declared" : "unknown length");
        InspectedBlocks::clear();
        {
            Buffer buffer;
            if (declared) {
                buffer.reserveFor(total);
                EXPECT_EQ(buffer.capacity(), total + 1);
            }
            for (size_t held = 0; held < total; held += piece) {
                buffer.append(bytes);
            }
            EXPECT_EQ(buffer.size(), total);
            EXPECT_EQ(buffer.capacity(), total + 1) << "no spare capacity";
            EXPECT_EQ(buffer.c_str()[total], '\0');
        }
        // With a declared length there are two blocks: the initial 1-byte block and one of total +
        // 1. Without it there is the initial block plus one per piece, 1 + 256.
        EXPECT_EQ(InspectedBlocks::acquired.size(), declared ? 2u : 1u + total / piece);
        EXPECT_EQ(InspectedBlocks::released.size(), InspectedBlocks::acquired.size());
        EXPECT_TRUE(InspectedBlocks::everyReleasedBlockWiped);
    }
}

TEST_F(SecureBufferTest, ReservingKeepsTheContent) {
    Buffer buffer;
    buffer.append("ab", 2);
    buffer.reserveFor(3);
    // reserveFor counts bytes beyond those already held: 2 + 3 + NUL = 6.
    EXPECT_EQ(buffer.capacity(), 6u);
    buffer.append("cde", 3);
    EXPECT_EQ(buffer.view(), "abcde");
    // 1 is the initial block, 3 is "ab" plus NUL, and 6 comes from the reservation. "cde" then
    // fits without another block.
    EXPECT_EQ(InspectedBlocks::acquired, (std::vector<size_t>{1, 3, 6}));
}

TEST_F(SecureBufferTest, MoveTransfersTheBlockWithoutCopying) {
    Buffer source;
    source.append("token", 5);
    const char* block = source.c_str();
    const auto blocksBefore = InspectedBlocks::acquired.size();

    Buffer target(std::move(source));
    // The same address shows the block moved and nothing new was allocated.
    EXPECT_EQ(target.c_str(), block);
    EXPECT_EQ(InspectedBlocks::acquired.size(), blocksBefore);

    Buffer assigned;
    assigned = std::move(target);
    EXPECT_EQ(assigned.c_str(), block);
    EXPECT_EQ(assigned.view(), "token");
}

TEST_F(SecureBufferTest, MovedFromBufferIsEmptyAndUsable) {
    Buffer source;
    source.append("abc", 3);
    Buffer target(std::move(source));
    EXPECT_TRUE(source.empty());  // NOLINT(bugprone-use-after-move): the state is defined
    EXPECT_STREQ(source.c_str(), "");
    source.append("d", 1);
    EXPECT_STREQ(source.c_str(), "d");
}

TEST_F(SecureBufferTest, CopyIsIndependentAndExactSize) {
    Buffer original;
    original.append("value", 5);
    Buffer copy(original);
    original.append("!", 1);
    EXPECT_EQ(copy.view(), "value");
    // 5 bytes plus NUL: the copy's block is sized to its content, and the later append to the
    // original leaves the copy untouched.
    EXPECT_EQ(copy.capacity(), 6u);
}

}  // namespace
