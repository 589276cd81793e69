/*
 * Runs the getCredentials path inside the test process. The constructor gives one memory budget to
 * both the HTTP server and the vault service, registers the handler, starts the server and waits
 * until it is up. post sends one request on a new connection to the listening port, and the
 * destructor stops the server.
 */
#include "LocalService.h"

#include <cstdint>
#include <memory>
#include <mutex>

#include "handlers/GetCredentialsHandler.h"
#include "http_client/StaticCurlHandleFactory.h"
#include "ServiceLimits.h"
#include "services/VaultService.h"
#include "vx/util/HeapPolicy.h"

namespace vx::test {

namespace {

using vx::shared::agents::measurements::http::StaticCurlHandleFactory;

// Each call makes a new factory, but only the first call's factory runs globalInit; later
// factories rely on that process-wide set-up.
std::shared_ptr<StaticCurlHandleFactory> initialisedFactory() {
    static std::once_flag once;
    auto factory = std::make_shared<StaticCurlHandleFactory>();
    std::call_once(once, [&] {
        // Once per process, as the entry does: before any thread uses curl or the heap.
        vx::util::shareHeapsAmongThreads();
        factory->globalInit();
    });
    return factory;
}

}  // namespace

LocalService::LocalService(std::chrono::seconds exchangeBound)
    : budget_(std::make_shared<vx::util::MemoryBudget>(vx::rc::vault_accessor::kMemoryBudget)),
      server_("127.0.0.1", 0, 2, vx::rc::vault_accessor::kMaxRequestSize, budget_) {
    auto vaultService = std::make_shared<vx::rc::vault_accessor::service::VaultService>(initialisedFactory(),
                                                                                      exchangeBound, budget_);
    server_.runHandlersWithStackOf(vx::rc::vault_accessor::kHandlerStackBytes);
    server_.registerMethod(
        std::make_shared<vx::rc::vault_accessor::handlers::GetCredentialsHandler>(vaultService, budget_),
        "getCredentials", "POST");
    server_.run();
    // Waiting here means the port is listening before any caller connects.
    server_.waitUntilStarted();
}

LocalService::~LocalService() { server_.stop(); }

Answer LocalService::post(const std::string& body) {
    Caller caller(port());
    caller.send(Caller::post(body));
    return caller.readAnswer();
}

std::string credentialsRequest(const std::string& url, const std::string& ids) {
    return R"({"vaultType":"conjur","vaultUrl":")" + url +
           R"(","vaultAuthentication":{"account":"acct","hostId":"app","apiKey":"k3y-fault-0d41"},"vaultCredentials":)" +
           ids + "}";
}

}  // namespace vx::test
