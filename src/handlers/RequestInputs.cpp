/*
 * Estimates the heap held by a request's ids, URL and authentication value, and reserves whatever
 * exceeds a free allowance from the shared memory budget. heapBytesOf for JSON recurses through
 * arrays and objects, charging a fixed cost per value plus string and member-name bytes.
 * authenticationMembers copies only account, hostId and apiKey, the members RequestInputs keeps.
 */
#include "handlers/RequestInputs.h"

#include "handlers/JsonValueLimit.h"

namespace vx::rc::vault_accessor::handlers {

std::size_t heapBytesOf(const std::vector<std::string>& ids) {
    // Reserved slots count even when unused: with a 32-byte string object, a capacity of 4 costs
    // 128 bytes before any text.
    std::size_t bytes = ids.capacity() * sizeof(std::string);
    for (const auto& id : ids) {
        // Short texts live inside the string object itself.
        if (id.capacity() > std::string().capacity()) {
            // The extra byte is the terminating null the buffer also holds.
            bytes += id.capacity() + 1;
        }
    }
    return bytes;
}

std::size_t heapBytesOf(const std::string& text) {
    return text.capacity() > std::string().capacity() ? text.capacity() + 1 : 0;
}

std::size_t heapBytesOf(const Json::Value& value) {
    // Every value is charged the upper per-value estimate, whatever its type.
    std::size_t bytes = kBytesPerJsonValue;
    const char* begin = nullptr;
    const char* end = nullptr;
    if (value.isString() && value.getString(&begin, &end)) {
        bytes += static_cast<std::size_t>(end - begin);
    }
    // A scalar has no members to walk; the reader nests no deeper than its stack limit.
    for (auto member = value.begin(); member != value.end(); ++member) {
        const char* nameEnd = nullptr;
        const char* name = member.memberName(&nameEnd);
        // Array elements have no name, so memberName gives null and adds nothing.
        bytes += name != nullptr ? static_cast<std::size_t>(nameEnd - name) : 0;
        // For {"a":"xy"} this gives 170 + 1 + (170 + 2) = 343 bytes.
        bytes += heapBytesOf(*member);
    }
    return bytes;
}

bool payForInputs(RequestInputs& inputs, const std::string& url,
                  const std::shared_ptr<vx::util::MemoryBudget>& budget) {
    const std::size_t bytes = heapBytesOf(inputs.ids) + heapBytesOf(url) + heapBytesOf(inputs.authentication);
    // For 70,000 bytes the amount owed is 70,000 - 65,536 = 4,464.
    if (!budget || bytes <= kFreeInputBytes) {
        return true;
    }
    const std::size_t owed = bytes - kFreeInputBytes;
    inputs.heldMemory = budget->tryReserve(owed);
    // Success only when the reservation holds the whole amount owed.
    return inputs.heldMemory.bytes() == owed;
}

Json::Value authenticationMembers(const Json::Value& authentication) {
    Json::Value members(Json::objectValue);
    for (const char* name : {"account", "hostId", "apiKey"}) {
        // find leaves a missing member absent instead of copying a null into the result.
        if (const Json::Value* member = authentication.find(name, name + std::char_traits<char>::length(name))) {
            members[name] = *member;
        }
    }
    return members;
}

}  // namespace vx::rc::vault_accessor::handlers
