#pragma once

#include <memory>

#include "handlers/IFailureObserver.h"
#include "http_server/HttpServerMethod.h"
#include "services/IVaultService.h"
#include "vx/util/MemoryBudget.h"

namespace vx::rc::vault_accessor::handlers {

// The getCredentials method: validates the JSON request, asks the vault service once and
// answers every outcome with a status and a JSON document. Stateless; safe for concurrent calls.
// A long id list is paid for from memoryBudget (when given) while the vault is asked. Every
// failure answer is told to failures (when given) with the vault's host.
class GetCredentialsHandler : public HttpServerMethod {
public:
    explicit GetCredentialsHandler(std::shared_ptr<service::IVaultService> vaultService,
                                   std::shared_ptr<vx::util::MemoryBudget> memoryBudget = nullptr,
                                   std::shared_ptr<IFailureObserver> failures = nullptr);
    ~GetCredentialsHandler() override;

    void execute(const IHttpRequest& request, ResponseCallback callback) override;

private:
    std::shared_ptr<service::IVaultService> vaultService_;
    std::shared_ptr<vx::util::MemoryBudget> memoryBudget_;
    std::shared_ptr<IFailureObserver> failures_;
};

}  // namespace vx::rc::vault_accessor::handlers
