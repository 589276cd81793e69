#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "vx/util/MemoryBudget.h"

namespace vx::rc {

// What a handler hands back through its response callback.
class IHttpResponse {
public:
    virtual ~IHttpResponse() = default;
    virtual int32_t getStatusCode() const = 0;
    virtual const std::string& getBody() const = 0;
    // Header fields to send, in this order.
    virtual const std::vector<std::pair<std::string, std::string>>& getHeaders() const = 0;
    // The share of the memory budget that already pays for the body, if the handler holds
    // one: the server keeps it for the answer until the answer is written, instead of paying
    // for the body again. Taken once, by the server, during the callback.
    virtual vx::util::MemoryBudget::Reservation takeBodyMemory() const { return {}; }
};

}  // namespace vx::rc
