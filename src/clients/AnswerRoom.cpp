/*
 * Tracks how much of one request's bound is left and charges whatever exceeds the free first part
 * to a budget reservation. It also estimates the JSON text size of strings, so they can be charged
 * before they are written.
 */
#include "clients/AnswerRoom.h"

#include <algorithm>
#include <utility>

namespace vx::rc::vault_accessor::clients {

AnswerRoom::AnswerRoom(std::shared_ptr<vx::util::MemoryBudget> budget, std::size_t bound)
    : budget_(std::move(budget)), left_(bound), unbudgetedLeft_(std::min(bound, unbudgetedBytes)) {}

AnswerRoom::Share AnswerRoom::openShare() const { return budget_ ? Share(budget_, 0) : Share(); }

AnswerRoom::Verdict AnswerRoom::take(Share& share, std::size_t bytes) {
    if (bytes > left_) {
        return Verdict::TooLarge;
    }
    // The free allowance is spent first: with 10 KiB free left, taking 30 KiB puts 20 KiB on the
    // share.
    const std::size_t unbudgeted = std::min(bytes, unbudgetedLeft_);
    const std::size_t budgeted = bytes - unbudgeted;
    if (budgeted > 0 && budget_ && !share.tryGrowBy(budgeted)) {
        return Verdict::NoMemory;
    }
    left_ -= bytes;
    unbudgetedLeft_ -= unbudgeted;
    return Verdict::Taken;
}

std::size_t AnswerRoom::jsonTextBytes(std::string_view text) {
    // For a"b the count is 2 + 1 + 2 + 1 = 6, matching "a\"b" with its quotes.
    std::size_t bytes = 2;  // the quotes
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        switch (byte) {
            case '"':
            case '\\':
            case '\b':
            case '\f':
            case '\n':
            case '\r':
            case '\t':
                bytes += 2;
                break;
            default:
                bytes += (byte < 0x20 || byte >= 0x80) ? 6 : 1;
                break;
        }
    }
    return bytes;
}

std::size_t AnswerRoom::answerEntryBytes(std::string_view id, std::string_view value) {
    return jsonTextBytes(id) + 1 + jsonTextBytes(value) + 1;  // ':' and ','
}

const char* AnswerRoom::refusal(Verdict verdict) {
    switch (verdict) {
        case Verdict::TooLarge:
            return "Vault answer too large";
        case Verdict::NoMemory:
            return "Vault answer does not fit in memory now";
        case Verdict::Taken:
            break;
    }
    return "";
}

}  // namespace vx::rc::vault_accessor::clients
