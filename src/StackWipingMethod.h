#pragma once

#include <memory>

#include "http_server/HttpServerMethod.h"

namespace vx::rc::vault_accessor {

// Runs a handler, then overwrites the stack it ran on, on whatever thread runs it and however
// execute ends: the handler's frames (and libcurl's, OpenSSL's, JsonCpp's below them) held the
// request's keys and secrets.
class StackWipingMethod : public HttpServerMethod {
public:
    explicit StackWipingMethod(std::shared_ptr<HttpServerMethod> handler);

    void execute(const IHttpRequest& request, ResponseCallback callback) override;

private:
    std::shared_ptr<HttpServerMethod> handler_;
};

}  // namespace vx::rc::vault_accessor
