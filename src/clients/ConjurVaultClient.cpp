/*
 * Talks to a Conjur vault over libcurl handles. authenticate posts the host's API key and collects
 * the returned token into token_, and getCredential reads one secret with that token in an
 * Authorization header, so authenticate must come first. Each exchange builds a fresh handle,
 * limits it to HTTP(S) with a timeout, and sets its URL, body and headers. It installs
 * writeToSecureBuffer with an AnswerSink that fills a SecureBuffer and weighs each piece against
 * room_. Transfer errors, sink refusals and HTTP statuses all come back as CredentialResponseError
 * codes, never as exceptions.
 */
#include "clients/ConjurVaultClient.h"

#include <utility>
#include <vector>

#include "clients/AnswerSink.h"
#include "http_client/UrlRedaction.h"
#include "vx/util/Logging.h"
#include "vx/util/SecureWipe.h"

namespace vx::rc::vault_accessor::clients {

namespace {

using shared::agents::measurements::http::ICurlHandle;
using shared::agents::measurements::http::redactPassword;

VX_DEFINE_LOGGER(logger, "vx.vault.clients.ConjurVaultClient")

constexpr char authorizationPrefix[] = "Authorization: Token token=\"";

// Transfer codes that mean the vault could not be reached at all.
bool isUnreachable(ICurlHandle::Result result) {
    // Only name-resolution and connect failures count as unreachable; any other transfer error, a
    // timeout included, becomes a plain Failure.
    return result == CURLE_COULDNT_RESOLVE_HOST || result == CURLE_COULDNT_CONNECT;
}

// Wipes the plain-string copies of a header line once the handle has taken its own.
class WipedLines {
public:
    explicit WipedLines(std::vector<std::string> lines) : lines_(std::move(lines)) {}
    // Copying is deleted so exactly one destructor wipes each string.
    WipedLines(const WipedLines&) = delete;
    WipedLines& operator=(const WipedLines&) = delete;
    ~WipedLines() {
        for (auto& line : lines_) {
            vx::util::secureZero(line.data(), line.size());
        }
    }
    const std::vector<std::string>& get() const { return lines_; }

private:
    std::vector<std::string> lines_;
};

// Only plain HTTP(S) may be reached, and never for longer than the bound: the URL comes
// from a local caller and must not turn into a file read or a thread held forever.
ICurlHandle::Result restrictExchange(ICurlHandle& handle, std::chrono::seconds timeout, std::string& what) {
    // Protocols are restricted first; on failure `what` names the step for the caller's log line,
    // and the timeout is not attempted.
    auto result = handle.setAllowedProtocols({ICurlHandle::Protocol::HTTPS, ICurlHandle::Protocol::HTTP});
    if (result != CURLE_OK) {
        what = "Failed to set allowed protocols";
        return result;
    }
    // The bound goes to the handle as whole seconds: defaultExchangeTimeout passes 60.
    result = handle.setTimeout(timeout.count());
    if (result != CURLE_OK) {
        what = "Failed to set timeout";
    }
    return result;
}

}  // namespace

ConjurVaultClient::ConjurVaultClient(CurlHandleFactoryPtr handleFactory, const std::string& vaultUrl,
                                     const std::string& account, std::chrono::seconds exchangeTimeout,
                                     std::shared_ptr<vx::util::MemoryBudget> memoryBudget)
    : handleFactory_(std::move(handleFactory)),
      baseUrl_(vaultUrl),
      account_(account),
      exchangeTimeout_(exchangeTimeout),
      room_(std::move(memoryBudget), maxRequestAnswerBytes) {
    if (!baseUrl_.empty() && baseUrl_.back() == '/') {
        baseUrl_.pop_back();
    }
}

ConjurVaultClient::~ConjurVaultClient() = default;

std::string ConjurVaultClient::loginUrl(const std::string& hostId) const {
    return baseUrl_ + "/authn/" + account_ + "/host%2F" + urlEncode(hostId) + "/authenticate";
}

std::string ConjurVaultClient::secretUrl(const std::string& id) const {
    return baseUrl_ + "/secrets/" + account_ + "/variable/" + urlEncode(id);
}

CredentialResponseError ConjurVaultClient::authenticate(const std::string& hostId, const std::string& apiKey) {
    // The earlier token is dropped first, because the sink appends the new answer straight into
    // token_.
    token_ = SecureBuffer();
    const std::string url = loginUrl(hostId);

    auto handle = handleFactory_->createHandle();
    if (!handle) {
        VX_LOG_ERROR(logger(), "Failed to create handle");
        return CredentialResponseError::Failure;
    }
    handle->init();

    std::string what;
    if (restrictExchange(*handle, exchangeTimeout_, what) != CURLE_OK) {
        VX_LOG_ERROR(logger(), what << ": " << handle->getErrorMessage());
        return CredentialResponseError::Failure;
    }
    if (handle->setUrl(url) != CURLE_OK) {
        VX_LOG_ERROR(logger(), "Failed to set URL: " << handle->getErrorMessage());
        return CredentialResponseError::Failure;
    }
    if (handle->setBody(ICurlHandle::HttpMethod::POST, apiKey) != CURLE_OK) {
        VX_LOG_ERROR(logger(), "Failed to set post body: " << handle->getErrorMessage());
        return CredentialResponseError::Failure;
    }
    // base64 makes Conjur answer with the token ready for the Authorization header.
    if (handle->setHeaders({"Accept-Encoding: base64", "Content-Type: application/x-www-form-urlencoded"}) !=
        CURLE_OK) {
        VX_LOG_ERROR(logger(), "Failed to set headers: " << handle->getErrorMessage());
        return CredentialResponseError::Failure;
    }
    // The answer body lands directly in token_; the sink gets room_ and the maxAnswerBytes cap to
    // judge each arriving piece.
    AnswerSink sink(token_, room_, maxAnswerBytes, handle->getNativeHandle());
    if (handle->setWriteCallback(&ConjurVaultClient::writeToSecureBuffer, &sink) != CURLE_OK) {
        VX_LOG_ERROR(logger(), "Failed to set write callback: " << handle->getErrorMessage());
        return CredentialResponseError::Failure;
    }

    VX_LOG_DEBUG(logger(), "Authenticating with Conjur at: " << redactPassword(url));
    const auto result = handle->perform();
    // The sink's share moves into token_ whatever the outcome, so the memory it accounted for
    // stays tied to the token bytes.
    token_.keepShare(std::move(sink.share()));
    // Checked before the curl result: a refused piece makes writeToSecureBuffer return 0, which
    // libcurl reports only as a write error, while the sink's verdict gives the real reason.
    if (sink.refused()) {
        VX_LOG_ERROR(logger(), "Failed to perform transfer: " << AnswerRoom::refusal(sink.verdict()));
        return CredentialResponseError::Failure;
    }
    if (result != CURLE_OK) {
        VX_LOG_ERROR(logger(), "Failed to perform transfer: " << handle->getErrorMessage());
        return isUnreachable(result) ? CredentialResponseError::Inaccessible : CredentialResponseError::Failure;
    }
    const auto status = handle->getResponseCode();
    // Every status but 200, other 2xx codes included, is reported as Unauthorized.
    if (status != 200) {
        VX_LOG_ERROR(logger(), "Authentication failed with response code: " << status);
        return CredentialResponseError::Unauthorized;
    }
    VX_LOG_DEBUG(logger(), "Authentication successful");
    return CredentialResponseError::Success;
}

CredentialResponse ConjurVaultClient::getCredential(const std::string& id) {
    // Without a token, for instance before any authenticate call, no handle is created and nothing
    // is sent.
    if (token_.empty()) {
        return {CredentialResponseError::NotAuthenticated, "Token is not set. Please authenticate first."};
    }
    const std::string url = secretUrl(id);

    auto handle = handleFactory_->createHandle();
    if (!handle) {
        VX_LOG_ERROR(logger(), "Failed to create handle");
        return {CredentialResponseError::Failure, "Failed to create handle"};
    }
    handle->init();

    std::string what;
    if (restrictExchange(*handle, exchangeTimeout_, what) != CURLE_OK) {
        const auto detail = handle->getErrorMessage();
        VX_LOG_ERROR(logger(), what << ": " << detail);
        return {CredentialResponseError::Failure, what + "(" + detail + ")"};
    }
    if (handle->setUrl(url) != CURLE_OK) {
        const auto detail = handle->getErrorMessage();
        VX_LOG_ERROR(logger(), "Failed to set URL: " << detail);
        return {CredentialResponseError::Failure, "Failed to set URL(" + detail + ")"};
    }
    VX_LOG_DEBUG(logger(), "Retrieving secret from Conjur at: " << redactPassword(url));

    SecureBuffer value;
    SecureBuffer authorization;
    // The size minus one leaves out the literal's terminating NUL, so the header reads Token
    // token="…" with the token exactly as the login answer gave it.
    authorization.append(authorizationPrefix, sizeof(authorizationPrefix) - 1);
    authorization.append(token_.view());
    authorization.append("\"", 1);
    {
        // setHeaders needs std::string lines; the inner block makes WipedLines zero that plain
        // copy as soon as setHeaders returns, on the early return as well.
        const WipedLines lines({std::string(authorization.view())});
        if (handle->setHeaders(lines.get()) != CURLE_OK) {
            const auto detail = handle->getErrorMessage();
            VX_LOG_ERROR(logger(), "Failed to set headers: " << detail);
            return {CredentialResponseError::Failure, "Failed to set headers(" + detail + ")"};
        }
    }
    // The secret's bytes go only into the SecureBuffer value, never into a std::string.
    AnswerSink sink(value, room_, maxAnswerBytes, handle->getNativeHandle());
    if (handle->setWriteCallback(&ConjurVaultClient::writeToSecureBuffer, &sink) != CURLE_OK) {
        const auto detail = handle->getErrorMessage();
        VX_LOG_ERROR(logger(), "Failed to set write callback: " << detail);
        return {CredentialResponseError::Failure, "Failed to set write callback(" + detail + ")"};
    }

    const auto result = handle->perform();
    // As in authenticate, a sink refusal is reported in preference to the write error it causes.
    if (sink.refused()) {
        const char* refusal = AnswerRoom::refusal(sink.verdict());
        VX_LOG_ERROR(logger(), "Failed to perform transfer: " << refusal);
        return {CredentialResponseError::Failure, refusal};
    }
    if (result != CURLE_OK) {
        const auto detail = handle->getErrorMessage();
        VX_LOG_ERROR(logger(), "Failed to perform transfer: " << detail);
        if (isUnreachable(result)) {
            return {CredentialResponseError::Inaccessible, "Curl couldn't connect (" + detail + ")"};
        }
        return {CredentialResponseError::Failure, "Failed to perform transfer(" + detail + ")"};
    }

    const auto status = handle->getResponseCode();
    switch (status) {
        case 200: {
            // Kept, the value also becomes text of the caller's answer.
            const auto verdict = room_.take(sink.share(), AnswerRoom::answerEntryBytes(id, value.view()));
            if (verdict != AnswerRoom::Verdict::Taken) {
                return {CredentialResponseError::Failure, AnswerRoom::refusal(verdict)};
            }
            VX_LOG_DEBUG(logger(), "Successfully retrieved secret: " << id);
            // The share travels with the value, so the handler can later gather it into the
            // HttpResponse that pays for the body.
            value.keepShare(std::move(sink.share()));
            return CredentialResponse(std::move(value));
        }
        case 401:
            return {CredentialResponseError::Unauthorized, "Authentication failed"};
        case 403:
            return {CredentialResponseError::Unauthorized, "Token is not authorized to access the secret"};
        case 404:
            return {CredentialResponseError::NotFound, "Secret not found"};
        case 422:
            // Conjur's answer for an invalid parameter; read as a secret without value.
            return CredentialResponse(SecureBuffer());
        case 502:
            return {CredentialResponseError::Inaccessible, "Vault is inaccessible"};
        default:
            return {CredentialResponseError::Failure,
                    "Failed to retrieve secret, response code: " + std::to_string(status)};
    }
}

std::string ConjurVaultClient::urlEncode(const std::string& text) {
    static constexpr char hexDigits[] = "0123456789ABCDEF";
    std::string encoded;
    // Three bytes per input byte is the worst case, every byte escaped, so the loop never
    // reallocates.
    encoded.reserve(text.size() * 3);
    for (const char c : text) {
        // Unsigned, so bytes of 0x80 and above pick hex digits 8 to F instead of shifting a
        // negative char.
        const auto byte = static_cast<unsigned char>(c);
        const bool unreserved = (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
                                (byte >= '0' && byte <= '9') || byte == '-' || byte == '.' || byte == '_' ||
                                byte == '~';
        if (unreserved) {
            encoded.push_back(c);
        } else {
            encoded.push_back('%');
            // Example: '/' is 0x2F, so the high nibble gives '2' and the low nibble 'F', producing
            // "%2F".
            encoded.push_back(hexDigits[byte >> 4]);
            encoded.push_back(hexDigits[byte & 0x0F]);
        }
    }
    return encoded;
}

size_t ConjurVaultClient::writeToSecureBuffer(char* data, size_t size, size_t count, void* userdata) {
    // libcurl treats any return other than the byte count as a failed write and aborts the
    // transfer, which is how a refused piece stops the exchange.
    const size_t bytes = size * count;
    // Never throws: an exception must not cross libcurl's C frames.
    return static_cast<AnswerSink*>(userdata)->accept(data, bytes) ? bytes : 0;
}

}  // namespace vx::rc::vault_accessor::clients
