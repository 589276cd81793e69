#pragma once

#include <memory>

#include "http_client/ICurlHandleFactory.h"
#include "http_client/TrustStore.h"

namespace vx::shared::agents::measurements::http {

// Initialises libcurl for the process and creates CurlHandle wrappers, which share one default
// trust (libcurl's default CA file and directory, parsed once). Read-only after construction;
// shared by its users.
class StaticCurlHandleFactory : public ICurlHandleFactory {
public:
    StaticCurlHandleFactory();
    explicit StaticCurlHandleFactory(std::shared_ptr<TrustStore> trust);

    uint32_t globalInit() override;
    void globalCleanup() override;
    CurlHandlePtr createHandle() override;
    CurlMultiHandlePtr createMultiHandle() override;
    CurlMultiExecutorPtr createMultiExecutor(MultiEventLoopPtr loop, const CompletionFunction& onComplete,
                                             const WorkerStartFunction& onWorkerStart) override;

private:
    const std::shared_ptr<TrustStore> defaultTrust;
};

}  // namespace vx::shared::agents::measurements::http
