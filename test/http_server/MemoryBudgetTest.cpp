#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <vector>

#include "vx/util/MemoryBudget.h"

namespace vx::util {
namespace {

using Reservation = MemoryBudget::Reservation;

// Collects the reservations granted to each of a few callers.
struct Callers {
    std::vector<std::optional<Reservation>> held;
    MemoryBudget::Grant grantTo(std::size_t index) {
        if (held.size() <= index) {
            held.resize(index + 1);
        }
        return [this, index](Reservation reservation) { held[index].emplace(std::move(reservation)); };
    }
    bool granted(std::size_t index) const { return index < held.size() && held[index].has_value(); }
};

TEST(MemoryBudgetTest, GrantsAllOrNothingInArrivalOrder) {
    const auto budget = std::make_shared<MemoryBudget>(100);
    Callers callers;
    budget->reserve(60, callers.grantTo(0));
    budget->reserve(50, callers.grantTo(1));  // does not fit beside the first: waits whole
    budget->reserve(10, callers.grantTo(2));  // would fit, but never overtakes a waiter
    EXPECT_TRUE(callers.granted(0));
    EXPECT_FALSE(callers.granted(1));
    EXPECT_FALSE(callers.granted(2));
    EXPECT_EQ(budget->inUse(), 60u);
    EXPECT_EQ(budget->waiting(), 2u);

    callers.held[0].reset();
    EXPECT_TRUE(callers.granted(1));
    EXPECT_TRUE(callers.granted(2));
    EXPECT_EQ(budget->inUse(), 60u);
    EXPECT_EQ(budget->waiting(), 0u);

    callers.held[1].reset();
    callers.held[2].reset();
    EXPECT_EQ(budget->inUse(), 0u);
}

TEST(MemoryBudgetTest, ShrinkingAndMovingGiveBytesBackOnce) {
    const auto budget = std::make_shared<MemoryBudget>(100);
    Callers callers;
    budget->reserve(100, callers.grantTo(0));
    budget->reserve(70, callers.grantTo(1));
    // A chunked body that ended at 30 bytes keeps only those.
    callers.held[0]->shrinkTo(30);
    EXPECT_TRUE(callers.granted(1));
    EXPECT_EQ(budget->inUse(), 100u);

    Reservation moved = std::move(*callers.held[0]);
    callers.held[0].reset();
    EXPECT_EQ(budget->inUse(), 100u) << "the moved-from reservation gave bytes back";
    moved = Reservation();
    EXPECT_EQ(budget->inUse(), 70u);
}

TEST(MemoryBudgetTest, ARequestOverTheWholeBudgetWaitsForAllOfIt) {
    const auto budget = std::make_shared<MemoryBudget>(100);
    Callers callers;
    budget->reserve(10, callers.grantTo(0));
    budget->reserve(500, callers.grantTo(1));
    EXPECT_FALSE(callers.granted(1));
    callers.held[0].reset();
    ASSERT_TRUE(callers.granted(1));
    EXPECT_EQ(callers.held[1]->bytes(), 100u);
}

TEST(MemoryBudgetTest, AGrantNobodyTakesIsPassedOn) {
    const auto budget = std::make_shared<MemoryBudget>(100);
    Callers callers;
    budget->reserve(100, callers.grantTo(0));
    // A caller that went away meanwhile drops its grant at once.
    budget->reserve(100, [](Reservation) {});
    budget->reserve(100, callers.grantTo(2));
    callers.held[0].reset();
    EXPECT_TRUE(callers.granted(2));
}

TEST(MemoryBudgetTest, TryingNeverWaits) {
    const auto budget = std::make_shared<MemoryBudget>(100);
    auto held = budget->tryReserve(60);
    EXPECT_EQ(held.bytes(), 60u);
    EXPECT_TRUE(held.tryGrowBy(30));
    EXPECT_FALSE(held.tryGrowBy(20)) << "over the capacity";
    EXPECT_EQ(held.bytes(), 90u);
    EXPECT_EQ(budget->tryReserve(20).bytes(), 0u);
    EXPECT_FALSE(Reservation().tryGrowBy(1)) << "an empty reservation has no budget";
}

// While a body waits, what cannot wait takes only what was spare when it began to wait: an
// answer is not refused while room is spare, and what is given back goes to the body.
TEST(MemoryBudgetTest, WhileSomeoneWaitsOthersTakeOnlyWhatWasSpare) {
    const auto budget = std::make_shared<MemoryBudget>(100);
    auto held = budget->tryReserve(70);
    Callers callers;
    budget->reserve(50, callers.grantTo(0));  // 30 spare
    auto answer = budget->tryReserve(20);
    EXPECT_EQ(answer.bytes(), 20u) << "refused although room was spare";
    held.shrinkTo(40);  // 40 free now, but 30 of it was given back since
    EXPECT_EQ(budget->tryReserve(15).bytes(), 0u) << "took what was given back to the waiter";
    EXPECT_TRUE(answer.tryGrowBy(10)) << "the rest of what was spare";
    EXPECT_FALSE(answer.tryGrowBy(1));
    EXPECT_FALSE(callers.granted(0));
    answer = {};
    EXPECT_TRUE(callers.granted(0));
    EXPECT_EQ(budget->waiting(), 0u);
}

// A body growing in steps can wait, so while someone is in line it takes nothing, not even the
// room kept spare for answers; an answer of the same size still fits.
TEST(MemoryBudgetTest, WhileSomeoneWaitsABodyDoesNotGrowButAnAnswerDoes) {
    using Taker = MemoryBudget::Taker;
    const auto budget = std::make_shared<MemoryBudget>(100);
    Callers callers;  // outlives what is given back at the end, which grants the waiter
    auto body = budget->tryReserve(20, Taker::Body);
    ASSERT_EQ(body.bytes(), 20u) << "nobody waits yet";
    budget->reserve(90, callers.grantTo(0));  // 80 spare
    EXPECT_FALSE(body.tryGrowBy(20, Taker::Body)) << "a body grew into the room spare for answers";
    EXPECT_EQ(budget->tryReserve(20, Taker::Body).bytes(), 0u) << "a body began in the room spare for answers";
    auto answer = budget->tryReserve(20);
    EXPECT_EQ(answer.bytes(), 20u);
    EXPECT_TRUE(answer.tryGrowBy(20, Taker::Answer));
    EXPECT_EQ(body.bytes(), 20u);
    EXPECT_EQ(budget->inUse(), 60u);
}

// A waiter that leaves gives its place back at once: those behind it move up.
TEST(MemoryBudgetTest, ACancelledWaiterLeavesTheLineAtOnce) {
    const auto budget = std::make_shared<MemoryBudget>(100);
    auto held = budget->tryReserve(70);
    Callers callers;
    const auto first = budget->reserve(50, callers.grantTo(0));
    const auto second = budget->reserve(20, callers.grantTo(1));
    EXPECT_NE(first, 0u);
    EXPECT_NE(second, first);
    EXPECT_EQ(budget->waiting(), 2u);
    const auto moves = budget->lineMoves();
    budget->cancel(first);
    EXPECT_TRUE(callers.granted(1)) << "still behind a caller who left";
    EXPECT_EQ(budget->waiting(), 0u);
    EXPECT_EQ(budget->lineMoves(), moves + 2) << "one left, one was granted";
    budget->cancel(first);
    budget->cancel(second);
    budget->cancel(0);
    EXPECT_EQ(budget->inUse(), 90u) << "cancelling after the grant changes nothing";
    held = {};
    callers.held[1].reset();
    EXPECT_FALSE(callers.granted(0)) << "a cancelled waiter was granted";
    EXPECT_EQ(budget->inUse(), 0u);
}

// A waiter tells from the line's moves whether its turn comes: only the head leaving moves
// it, those behind coming and going do not.
TEST(MemoryBudgetTest, OnlyTheHeadLeavingMovesTheLine) {
    const auto budget = std::make_shared<MemoryBudget>(100);
    auto held = budget->tryReserve(70);
    Callers callers;
    const auto head = budget->reserve(50, callers.grantTo(0));
    const auto middle = budget->reserve(40, callers.grantTo(1));
    const auto last = budget->reserve(40, callers.grantTo(2));
    const auto moves = budget->lineMoves();
    budget->cancel(last);
    budget->cancel(middle);
    EXPECT_EQ(budget->lineMoves(), moves) << "the line moved although nothing ahead of the head left";

    const auto next = budget->reserve(60, callers.grantTo(3));
    budget->cancel(head);
    EXPECT_EQ(budget->lineMoves(), moves + 1) << "the head left";
    EXPECT_FALSE(callers.granted(3));
    held = {};
    EXPECT_TRUE(callers.granted(3));
    EXPECT_EQ(budget->lineMoves(), moves + 2) << "the head was granted";
    budget->cancel(next);
    EXPECT_EQ(budget->lineMoves(), moves + 2) << "cancelling a granted ticket moved the line";
}

}  // namespace
}  // namespace vx::util
