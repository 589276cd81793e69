/*
 * Wraps a handler so that an RAII guard calls wipeStackBelow on the same thread when execute
 * returns or unwinds.
 */
#include "StackWipingMethod.h"

#include <utility>

#include "vx/util/SecureWipe.h"

namespace vx::rc::vault_accessor {
namespace {

struct StackWipeOnExit {
    StackWipeOnExit() = default;
    StackWipeOnExit(const StackWipeOnExit&) = delete;
    StackWipeOnExit& operator=(const StackWipeOnExit&) = delete;
    ~StackWipeOnExit() { vx::util::wipeStackBelow(); }
};

}  // namespace

StackWipingMethod::StackWipingMethod(std::shared_ptr<HttpServerMethod> handler) : handler_(std::move(handler)) {}

void StackWipingMethod::execute(const IHttpRequest& request, ResponseCallback callback) {
    // Declared before the call, so its destructor runs after the handler's frames are gone, on
    // exceptions as well.
    const StackWipeOnExit wipeOnExit;
    handler_->execute(request, std::move(callback));
}

}  // namespace vx::rc::vault_accessor
