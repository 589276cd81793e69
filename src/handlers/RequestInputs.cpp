#include "handlers/RequestInputs.h"

namespace vx::rc::vault_accessor::handlers {

std::size_t heapBytesOf(const std::vector<std::string>& ids) {
    std::size_t bytes = ids.capacity() * sizeof(std::string);
    for (const auto& id : ids) {
        // Short texts live inside the string object itself.
        if (id.capacity() > std::string().capacity()) {
            bytes += id.capacity() + 1;
        }
    }
    return bytes;
}

bool payForIds(RequestInputs& inputs, const std::shared_ptr<vx::util::MemoryBudget>& budget) {
    const std::size_t bytes = heapBytesOf(inputs.ids);
    if (!budget || bytes <= kFreeIdBytes) {
        return true;
    }
    const std::size_t owed = bytes - kFreeIdBytes;
    inputs.idMemory = budget->tryReserve(owed);
    return inputs.idMemory.bytes() == owed;
}

Json::Value authenticationMembers(const Json::Value& authentication) {
    Json::Value members(Json::objectValue);
    for (const char* name : {"account", "hostId", "apiKey"}) {
        if (const Json::Value* member = authentication.find(name, name + std::char_traits<char>::length(name))) {
            members[name] = *member;
        }
    }
    return members;
}

}  // namespace vx::rc::vault_accessor::handlers
