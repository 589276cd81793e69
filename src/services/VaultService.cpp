/*
 * Serves credential requests for Conjur vaults only. getCredentials refuses other types before any
 * client exists. getConjurCredentials then builds a fresh client, logs in with the account, hostId
 * and apiKey members, and asks for each secret id. Login and read failures go through separate
 * mappings from client codes to exception types. The first failure throws, and the credentials
 * gathered so far are dropped with the local map. The handle factory, timeout and budget are fixed
 * at construction and passed to every client.
 */
#include "services/VaultService.h"

#include <utility>

#include "services/VaultExceptions.h"
#include "vx/util/Logging.h"

namespace vx::rc::vault_accessor::service {

namespace {

using clients::CredentialResponseError;

VX_DEFINE_LOGGER(logger, "vx.vault.services.VaultService")

// A missing member reads as null, which converts to the empty string.
std::string memberText(const Json::Value& object, const char* name) {
    // find never adds the member to the object, and a missing one yields an empty string without
    // touching asString.
    const Json::Value* member = object.find(name, name + std::char_traits<char>::length(name));
    return member ? member->asString() : std::string();
}

// Only login codes are mapped here: Unauthorized means the login was refused, and any code not
// listed becomes the generic service exception.
[[noreturn]] void throwLoginFailure(CredentialResponseError error) {
    switch (error) {
        case CredentialResponseError::Unauthorized:
            throw VaultAuthenticationException();
        case CredentialResponseError::Inaccessible:
            throw VaultInaccessibleException();
        default:
            throw VaultServiceException();
    }
}

// Reads map NotAuthenticated, not Unauthorized, to the authentication exception, and NotFound
// carries the id that was missing.
[[noreturn]] void throwReadFailure(CredentialResponseError error, const std::string& id) {
    switch (error) {
        case CredentialResponseError::NotAuthenticated:
            throw VaultAuthenticationException();
        case CredentialResponseError::NotFound:
            throw VaultCredentialNotFoundException(id);
        case CredentialResponseError::Inaccessible:
            throw VaultInaccessibleException();
        default:
            throw VaultServiceException();
    }
}

}  // namespace

VaultService::VaultService(CurlHandleFactoryPtr handleFactory, std::chrono::seconds exchangeTimeout,
                           std::shared_ptr<vx::util::MemoryBudget> memoryBudget)
    : handleFactory_(std::move(handleFactory)),
      exchangeTimeout_(exchangeTimeout),
      memoryBudget_(std::move(memoryBudget)) {}

VaultService::~VaultService() = default;

Credentials VaultService::getCredentials(VaultType type, const std::string& vaultUrl,
                                         const Json::Value& authentication,
                                         const std::vector<std::string>& secretIds) const {
    // Checked first, so an unsupported type builds no client at all.
    if (type != VaultType::Conjur) {
        throw VaultTypeNotSupportedException();
    }
    return getConjurCredentials(vaultUrl, authentication, secretIds);
}

// Virtual, so a subclass can supply its own client; each call gets a new one bound to this URL and
// account.
std::unique_ptr<clients::IConjurVaultClient> VaultService::createConjurVaultClient(const std::string& vaultUrl,
                                                                                   const std::string& account) const {
    return std::make_unique<clients::ConjurVaultClient>(handleFactory_, vaultUrl, account, exchangeTimeout_,
                                                 memoryBudget_);
}

Credentials VaultService::getConjurCredentials(const std::string& vaultUrl, const Json::Value& authentication,
                                               const std::vector<std::string>& secretIds) const {
    // A missing account is passed on as an empty string rather than refused here.
    const auto client = createConjurVaultClient(vaultUrl, memberText(authentication, "account"));
    const auto login =
        client->authenticate(memberText(authentication, "hostId"), memberText(authentication, "apiKey"));
    // Any result other than Success ends the call before a single id is read.
    if (login != CredentialResponseError::Success) {
        throwLoginFailure(login);  // the client has logged the cause
    }

    Credentials credentials;
    // An empty id list still logs in, then returns an empty map.
    for (const auto& id : secretIds) {
        // Ids are read one at a time in the given order: with a, b, c and b failing, c is never
        // asked for.
        auto response = client->getCredential(id);
        if (response.error != CredentialResponseError::Success) {
            // Only the id and the client's message are logged, never a credential value.
            VX_LOG_ERROR(logger(), "Failed to get credential [" << id << "]: " << response.message);
            throwReadFailure(response.error, id);
        }
        // A repeated id is still read, but the first value stays. The value moves in with
        // its budget share; a dropped repeat gives both back at once.
        credentials.try_emplace(id, std::move(response.value));
    }
    return credentials;
}

}  // namespace vx::rc::vault_accessor::service
