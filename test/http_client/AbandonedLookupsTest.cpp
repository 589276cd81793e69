#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "http_client/AbandonedLookups.h"

namespace vx::shared::agents::measurements::http {
namespace {

using namespace std::chrono_literals;

// Look-ups left behind are bounded at once, and each counts only for a while.
TEST(AbandonedLookupsTest, OnlySoManyAreLeftBehindAtOnce) {
    AbandonedLookups lookups(2, 200ms);
    EXPECT_TRUE(lookups.mayLeaveOne());
    lookups.leftOne();
    EXPECT_TRUE(lookups.mayLeaveOne());
    lookups.leftOne();
    EXPECT_FALSE(lookups.mayLeaveOne()) << "a third left behind while two still count";
    EXPECT_EQ(lookups.counted(), 2u);
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(lookups.mayLeaveOne());
    EXPECT_EQ(lookups.counted(), 0u);
}

}  // namespace
}  // namespace vx::shared::agents::measurements::http
