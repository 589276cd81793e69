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
    // What the inputs and the URL hold beyond what any request may hold for free.
    vx::util::MemoryBudget::Reservation heldMemory;
};

// Bytes held on the heap: by an id list (its strings and their texts), by a text, and by a
// JSON value (each value it holds, with its text and member names).
std::size_t heapBytesOf(const std::vector<std::string>& ids);
std::size_t heapBytesOf(const std::string& text);
std::size_t heapBytesOf(const Json::Value& value);

// Pays for the inputs and the request's URL beyond kFreeInputBytes from the budget, without
// waiting: all of them stay held while the vault is asked, and each may be megabytes long.
// False when the budget has no room now. Always true without a budget.
constexpr std::size_t kFreeInputBytes = 64 * 1024;
bool payForInputs(RequestInputs& inputs, const std::string& url,
                  const std::shared_ptr<vx::util::MemoryBudget>& budget);

// The members of the authentication object the vault service reads, copied as they are
// (a missing one stays missing).
Json::Value authenticationMembers(const Json::Value& authentication);

}  // namespace vx::rc::vault_accessor::handlers
