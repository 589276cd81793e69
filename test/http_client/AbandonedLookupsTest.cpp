#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "http_client/AbandonedLookups.h"

namespace vx::shared::agents::measurements::http {
namespace {

using namespace std::chrono_literals;

// Look-ups left behind are bounded at once, and each counts only for a while; a transfer that
// left nothing behind gives its slot back.
TEST(AbandonedLookupsTest, OnlySoManyAreLeftBehindAtOnce) {
    AbandonedLookups lookups(2, 200ms);
    auto first = lookups.mayLeaveOne();
    auto second = lookups.mayLeaveOne();
    ASSERT_TRUE(first);
    ASSERT_TRUE(second);
    EXPECT_FALSE(lookups.mayLeaveOne()) << "a third while two transfers run";
    second = {};  // ended with its name known
    EXPECT_EQ(lookups.counted(), 1u);
    second = lookups.mayLeaveOne();
    ASSERT_TRUE(second);
    first.keep();
    second.keep();
    EXPECT_FALSE(lookups.mayLeaveOne()) << "a third left behind while two still count";
    EXPECT_EQ(lookups.counted(), 2u);
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(lookups.mayLeaveOne());
    EXPECT_EQ(lookups.counted(), 0u);
}

// Transfers starting side by side each hold their slot until they end, so however many ask at
// once, no more than the bound may leave their look-ups behind.
TEST(AbandonedLookupsTest, TransfersAskingAtOnceStayWithinTheBound) {
    constexpr std::size_t kMost = 32;
    constexpr std::size_t kTransfers = 200;
    AbandonedLookups lookups(kMost, 60s);
    std::atomic<std::size_t> asked{0};
    std::atomic<std::size_t> granted{0};
    std::vector<std::thread> transfers;
    for (std::size_t i = 0; i < kTransfers; ++i) {
        transfers.emplace_back([&] {
            auto slot = lookups.mayLeaveOne();
            if (slot) {
                ++granted;
            }
            ++asked;
            // Every transfer runs until all have started, then gives up during its look-up.
            const auto deadline = std::chrono::steady_clock::now() + 10s;
            while (asked < kTransfers && std::chrono::steady_clock::now() < deadline) {
                std::this_thread::yield();
            }
            slot.keep();
        });
    }
    for (auto& transfer : transfers) {
        transfer.join();
    }
    EXPECT_EQ(granted, kMost);
    EXPECT_EQ(lookups.counted(), kMost);
}

}  // namespace
}  // namespace vx::shared::agents::measurements::http
