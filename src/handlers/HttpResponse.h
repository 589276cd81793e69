#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "http_server/IHttpResponse.h"
#include "services/Credentials.h"

namespace vx::rc::vault_accessor::handlers {

// The JSON answer of getCredentials, built once: {"data":{...}} for 200, otherwise
// {"error":{"message":...[,"secret_id":...]}}; compact, keys sorted, ending in a line feed.
class HttpResponse : public IHttpResponse {
public:
    HttpResponse(int32_t statusCode, const std::string& message, const std::string& secretId,
                 const service::Credentials& credentials);
    ~HttpResponse() override;

    int32_t getStatusCode() const override { return statusCode_; }
    const std::string& getBody() const override { return body_; }
    const std::vector<std::pair<std::string, std::string>>& getHeaders() const override { return headers_; }
    vx::util::MemoryBudget::Reservation takeBodyMemory() const override { return std::move(bodyMemory_); }

    // The share that pays for the body (the secrets' own, which pay for their JSON text too);
    // it goes to the server with the answer.
    void payWith(vx::util::MemoryBudget::Reservation share) { bodyMemory_ = std::move(share); }

private:
    int32_t statusCode_;
    std::string body_;
    std::vector<std::pair<std::string, std::string>> headers_;
    // Taken through a constant reference, as the callback passes the answer.
    mutable vx::util::MemoryBudget::Reservation bodyMemory_;
};

}  // namespace vx::rc::vault_accessor::handlers
