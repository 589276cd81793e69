#pragma once

#include <json/value.h>

#include <cstddef>
#include <string>
#include <vector>

#include "services/VaultType.h"
#include "vx/util/MemoryBudget.h"

namespace vx::rc::vault_accessor::handlers {

// What a request asks of the vault service besides its URL, taken out of its JSON document so
// the document can go before the vault is asked: with every request waiting on its vault at
// once, only these stay held meanwhile.
struct RequestInputs {
    service::VaultType vaultType = service::VaultType::Conjur;
    // Only the members the vault service reads; anything else of the object stays behind.
    Json::Value authentication;
    std::vector<std::string> ids;
    // What the id list holds beyond what any request may hold for free.
    vx::util::MemoryBudget::Reservation idMemory;
};

// Bytes an id list holds on the heap: its strings and their texts.
std::size_t heapBytesOf(const std::vector<std::string>& ids);

// Pays for an id list beyond kFreeIdBytes from the budget, without waiting; false when the
// budget has no room now. Always true without a budget.
constexpr std::size_t kFreeIdBytes = 64 * 1024;
bool payForIds(RequestInputs& inputs, const std::shared_ptr<vx::util::MemoryBudget>& budget);

// The members of the authentication object the vault service reads, copied as they are
// (a missing one stays missing).
Json::Value authenticationMembers(const Json::Value& authentication);

}  // namespace vx::rc::vault_accessor::handlers
