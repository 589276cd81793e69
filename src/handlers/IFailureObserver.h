#pragma once

#include <cstdint>
#include <string>

namespace vx::rc::vault_accessor::handlers {

// Told of every failure the handler answers, on the thread that answers it.
class IFailureObserver {
public:
    virtual ~IFailureObserver() = default;

    // vaultHost is only the host of the vault URL the request named (see vaultHostOf), empty
    // when the request named none the handler could read; never the URL itself, which may
    // carry a user, a password or a path.
    virtual void answeredFailure(int32_t status, const std::string& vaultHost) noexcept = 0;
};

}  // namespace vx::rc::vault_accessor::handlers
