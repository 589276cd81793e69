#pragma once

#include <cstddef>
#include <memory>
#include <string_view>

#include "vx/util/MemoryBudget.h"

namespace vx::rc::vault_accessor::clients {

// The room one request's vault answers may take: the token, every answer body as it
// arrives, and for each secret kept the JSON text it becomes in the caller's answer. All of
// it counts against one bound for the request; beyond a small part that needs no budget
// (as small request bodies need none), it also comes out of the process's memory budget,
// into a share that the bytes' owner holds and gives back when it lets them go.
class AnswerRoom {
public:
    using Share = vx::util::MemoryBudget::Reservation;
    enum class Verdict { Taken, TooLarge, NoMemory };

    // Answers up to this much per request need no budget.
    static constexpr std::size_t unbudgetedBytes = 64 * 1024;

    // A null budget bounds the request only.
    AnswerRoom(std::shared_ptr<vx::util::MemoryBudget> budget, std::size_t bound);

    // An empty share on the budget, to take into.
    Share openShare() const;
    // Counts `bytes` more against the request and adds what needs budget to `share`; on a
    // refusal nothing changes.
    Verdict take(Share& share, std::size_t bytes);

    // The bytes the JSON writer (JsonCpp, ASCII output) makes of a string, quotes included:
    // an upper bound of six per control or non-ASCII byte ("\u0001"), exact otherwise.
    static std::size_t jsonTextBytes(std::string_view text);
    // The caller's answer holds each kept secret as "id":"value", with a separator.
    static std::size_t answerEntryBytes(std::string_view id, std::string_view value);

    static const char* refusal(Verdict verdict);

private:
    std::shared_ptr<vx::util::MemoryBudget> budget_;
    std::size_t left_;            // bytes the request may still take
    std::size_t unbudgetedLeft_;  // of those, bytes that need no budget
};

}  // namespace vx::rc::vault_accessor::clients
