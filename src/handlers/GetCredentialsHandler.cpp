#include "handlers/GetCredentialsHandler.h"

#include <json/value.h>

#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "handlers/HttpResponse.h"
#include "handlers/JsonBodyReader.h"
#include "handlers/ParseSlots.h"
#include "handlers/RequestInputs.h"
#include "handlers/VaultHost.h"
#include "http_client/UrlRedaction.h"
#include "services/VaultExceptions.h"
#include "vx/util/Logging.h"

namespace vx::rc::vault_accessor::handlers {

namespace {

using service::Credentials;
using service::VaultType;
using vx::shared::agents::measurements::http::redactPassword;

VX_DEFINE_LOGGER(logger, "vx.vault.handlers.GetCredentials")

// JSON trees built at once, as many as the I/O threads that used to build them.
constexpr std::size_t kTreesAtOnce = 2;

// Delivers the one answer of a request and remembers that it went out, so a failure
// after it never produces a second one. A failure is told to the observer, if any, with the
// host of the request's vault URL as far as it is known.
class Answerer {
public:
    Answerer(const HttpServerMethod::ResponseCallback& callback, IFailureObserver* failures, const std::string& url)
        : callback_(callback), failures_(failures), url_(url) {}

    bool delivered() const { return delivered_; }

    void operator()(int32_t status, const std::string& message, const std::string& secretId = std::string()) {
        deliver(HttpResponse(status, message, secretId, Credentials()));
    }

    void deliver(const HttpResponse& response) {
        delivered_ = true;
        if (failures_ != nullptr && response.getStatusCode() != 200) {
            failures_->answeredFailure(response.getStatusCode(), vaultHostOf(url_));
        }
        callback_(response);
    }

private:
    const HttpServerMethod::ResponseCallback& callback_;
    IFailureObserver* failures_;
    const std::string& url_;
    bool delivered_ = false;
};

bool hasMember(const Json::Value& root, const char* name, bool (Json::Value::*isType)() const) {
    return root.isMember(name) && (root[name].*isType)();
}

bool isValidRequest(const Json::Value& root) {
    return root.isObject() && hasMember(root, "vaultType", &Json::Value::isString) &&
           hasMember(root, "vaultUrl", &Json::Value::isString) &&
           hasMember(root, "vaultAuthentication", &Json::Value::isObject) &&
           hasMember(root, "vaultCredentials", &Json::Value::isArray);
}

VaultType toVaultType(const std::string& text) {
    if (text == "conjur") {
        return VaultType::Conjur;
    }
    throw std::invalid_argument("Unknown vault type: " + text);
}

// Scalars convert to their text; a nested array or object has no text and makes the request
// invalid rather than escaping as an unanswered conversion error.
bool readSecretIds(const Json::Value& list, std::vector<std::string>& ids) {
    ids.reserve(list.size());
    for (const auto& element : list) {
        if (element.isArray() || element.isObject()) {
            return false;
        }
        ids.push_back(element.asString());
    }
    return true;
}

// The budget shares the secrets were paid with, which also paid for their JSON text: they go
// to the answer, so it is paid for once.
vx::util::MemoryBudget::Reservation takeShares(Credentials& credentials) {
    vx::util::MemoryBudget::Reservation all;
    for (auto& entry : credentials) {
        auto share = entry.second.takeShare();
        all.absorb(share);
    }
    return all;
}

// Reads the body into inputs; false once it has answered. url is filled in as soon as it
// is known.
bool readInputs(const IHttpRequest& request, Answerer& answer, std::string& url, RequestInputs& inputs) {
    Json::Value root;
    {
        // The copy goes once parsed, as the temporary it used to be.
        const std::string body = request.getBody();
        switch (readJsonBody(body, root)) {
            case JsonBody::TooManyValues:
                answer(413, "Request body too large");
                return false;
            case JsonBody::Invalid:
                answer(400, "Invalid JSON request body");
                return false;
            case JsonBody::Parsed:
                break;
        }
    }
    if (!isValidRequest(root)) {
        answer(400, "Invalid request data");
        return false;
    }

    const std::string typeText = root["vaultType"].asString();
    try {
        inputs.vaultType = toVaultType(typeText);
    } catch (const std::invalid_argument& error) {
        VX_LOG_ERROR(logger(), "Vault type not supported: " << typeText);
        answer(400, error.what());
        return false;
    }

    url = root["vaultUrl"].asString();
    inputs.authentication = authenticationMembers(root["vaultAuthentication"]);
    if (!readSecretIds(root["vaultCredentials"], inputs.ids)) {
        answer(400, "Invalid request data");
        return false;
    }
    return true;
}

// The request from body to answer; url is filled in as soon as it is known.
void serve(const service::IVaultService& vaultService, const std::shared_ptr<vx::util::MemoryBudget>& budget,
           const IHttpRequest& request, Answerer& answer, std::string& url) {
    static ParseSlots parseSlots(kTreesAtOnce);
    RequestInputs inputs;
    {
        const ParseSlots::Slot slot(parseSlots);
        if (!readInputs(request, answer, url, inputs)) {
            return;
        }
    }  // the document is gone before the vault is asked
    if (!payForInputs(inputs, url, budget)) {
        throw std::runtime_error("Request inputs do not fit in memory now");
    }
    const VaultType vaultType = inputs.vaultType;
    const std::vector<std::string>& ids = inputs.ids;
    const Json::Value& authentication = inputs.authentication;

    // Each catch records its outcome; the answer itself goes out after the guarded region.
    int32_t status = 500;
    std::string message = "Internal server error";
    std::string secretId;
    try {
        Credentials credentials = vaultService.getCredentials(vaultType, url, authentication, ids);
        HttpResponse response(200, std::string(), std::string(), credentials);
        response.payWith(takeShares(credentials));
        answer.deliver(response);
        return;
    } catch (const service::VaultInaccessibleException&) {
        VX_LOG_ERROR(logger(), "Vault inaccessible, URL: " << redactPassword(url));
        status = 502;
        message = "Vault is inaccessible";
    } catch (const service::VaultAuthenticationException&) {
        VX_LOG_ERROR(logger(), "Vault Authentication failed, URL: " << redactPassword(url));
        status = 401;
        message = "Vault authentication failed";
    } catch (const service::VaultCredentialNotFoundException& error) {
        VX_LOG_ERROR(logger(), "Vault Credential not found: " << error.getSecretId());
        status = 404;
        secretId = error.getSecretId();
        message = "Vault credential not found: " + secretId;
    } catch (const service::VaultTypeNotSupportedException&) {
        VX_LOG_ERROR(logger(), "Vault type not supported, URL: " << redactPassword(url) << ", type: "
                                                                 << static_cast<int32_t>(vaultType));
    } catch (const service::VaultServiceException&) {
        VX_LOG_ERROR(logger(), "Vault Service exception, URL: " << redactPassword(url));
    } catch (const std::exception& error) {
        VX_LOG_ERROR(logger(), "Internal Server Error: " << error.what() << ", URL: " << redactPassword(url));
    }
    answer(status, message, secretId);
}

}  // namespace

GetCredentialsHandler::GetCredentialsHandler(std::shared_ptr<service::IVaultService> vaultService,
                                             std::shared_ptr<vx::util::MemoryBudget> memoryBudget,
                                             std::shared_ptr<IFailureObserver> failures)
    : vaultService_(std::move(vaultService)), memoryBudget_(std::move(memoryBudget)), failures_(std::move(failures)) {}

GetCredentialsHandler::~GetCredentialsHandler() = default;

void GetCredentialsHandler::execute(const IHttpRequest& request, ResponseCallback callback) {
    std::string url;  // the request's vaultUrl once read; empty before
    Answerer answer(callback, failures_.get(), url);
    try {
        serve(*vaultService_, memoryBudget_, request, answer, url);
    } catch (const std::exception& error) {
        if (answer.delivered()) {
            throw;  // the callback itself failed on a failure answer: nothing more to say
        }
        VX_LOG_ERROR(logger(), "Internal Server Error: " << error.what() << ", URL: " << redactPassword(url));
        answer(500, "Internal server error");
    }
}

}  // namespace vx::rc::vault_accessor::handlers
