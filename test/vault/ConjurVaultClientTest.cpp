#include <gtest/gtest.h>
#include <json/value.h>
#include <json/writer.h>

#include <memory>
#include <string>
#include <vector>

#include "FakeCurlHandle.h"
#include "LogCapture.h"
#include "clients/AnswerRoom.h"
#include "clients/AnswerSink.h"
#include "clients/ConjurVaultClient.h"

namespace {

using vx::rc::vault_accessor::clients::ConjurVaultClient;
using vx::rc::vault_accessor::clients::CredentialResponseError;
using vx::test::FakeCurlHandleFactory;
using vx::test::ICurlHandle;
using vx::test::LogCapture;
using vx::test::Reply;

constexpr char apiKey[] = "key-9f8e7d";
constexpr char token[] = "eyJ0b2tlbiI6ImFiYyJ9";
constexpr char secret[] = "s3cr3t-value";

TEST(ConjurUrlEncodeTest, KeepsOnlyUnreservedBytes) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"AZaz09-._~", "AZaz09-._~"},
        {"prod/db/password", "prod%2Fdb%2Fpassword"},
        {"app/web 1", "app%2Fweb%201"},
        {"a+b@c&d%e", "a%2Bb%40c%26d%25e"},
        {"", ""},
        {std::string("\x00\x7f\x80\xff", 4), "%00%7F%80%FF"},
        {"\xc3\xa9", "%C3%A9"},
    };
    for (const auto& [text, encoded] : cases) {
        EXPECT_EQ(ConjurVaultClient::urlEncode(text), encoded) << text;
    }
}

TEST(ConjurUrlTest, BaseUrlLosesOneTrailingSlash) {
    auto factory = std::make_shared<FakeCurlHandleFactory>();
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"https://vault.example", "https://vault.example"},
        {"https://vault.example/", "https://vault.example"},
        {"https://vault.example//", "https://vault.example/"},
        {"", ""},
    };
    for (const auto& [url, base] : cases) {
        const ConjurVaultClient client(factory, url, "acct");
        EXPECT_EQ(client.loginUrl("app/web 1"), base + "/authn/acct/host%2Fapp%2Fweb%201/authenticate") << url;
        EXPECT_EQ(client.secretUrl("prod/db/password"), base + "/secrets/acct/variable/prod%2Fdb%2Fpassword")
            << url;
    }
}

class ConjurVaultClientTest : public ::testing::Test {
protected:
    std::shared_ptr<FakeCurlHandleFactory> factory = std::make_shared<FakeCurlHandleFactory>();
    LogCapture logs;

    Reply loginReply() {
        Reply reply;
        reply.bodyPieces = {std::string(token, 8), std::string(token + 8)};
        return reply;
    }
};

TEST_F(ConjurVaultClientTest, LoginAndReadSendExactlyTheDocumentedRequests) {
    factory->replies = {loginReply(), Reply{CURLE_OK, 200, {"s3cr3t", "-value"}, "", ""}};
    ConjurVaultClient client(factory, "https://vault.example/", "acct", std::chrono::seconds(7));

    ASSERT_EQ(client.authenticate("app/web 1", apiKey), CredentialResponseError::Success);
    const auto response = client.getCredential("prod/db/password");
    EXPECT_EQ(response.error, CredentialResponseError::Success);
    EXPECT_EQ(response.value.view(), secret);
    EXPECT_EQ(response.message, "");

    ASSERT_EQ(factory->exchanges.size(), 2u);
    const auto& login = factory->exchanges[0];
    EXPECT_TRUE(login.initialised);
    EXPECT_EQ(login.url, "https://vault.example/authn/acct/host%2Fapp%2Fweb%201/authenticate");
    EXPECT_TRUE(login.hasBody);
    EXPECT_EQ(login.method, ICurlHandle::HttpMethod::POST);
    EXPECT_EQ(login.body, apiKey);
    EXPECT_EQ(login.headers, (std::vector<std::string>{"Accept-Encoding: base64",
                                                       "Content-Type: application/x-www-form-urlencoded"}));
    const auto& read = factory->exchanges[1];
    EXPECT_EQ(read.url, "https://vault.example/secrets/acct/variable/prod%2Fdb%2Fpassword");
    EXPECT_FALSE(read.hasBody);
    EXPECT_EQ(read.headers, std::vector<std::string>{std::string("Authorization: Token token=\"") + token + "\""});
    for (const auto& exchange : factory->exchanges) {
        EXPECT_EQ(exchange.protocols,
                  (std::vector<ICurlHandle::Protocol>{ICurlHandle::Protocol::HTTPS, ICurlHandle::Protocol::HTTP}));
        EXPECT_EQ(exchange.timeoutSeconds, 7);
    }

    const auto lines = logs.lines();
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0].message, "Authenticating with Conjur at: " + login.url);
    EXPECT_EQ(lines[1].message, "Authentication successful");
    EXPECT_EQ(lines[2].message, "Retrieving secret from Conjur at: " + read.url);
    EXPECT_EQ(lines[3].message, "Successfully retrieved secret: prod/db/password");
    for (const auto& line : lines) {
        EXPECT_EQ(line.level, "DEBUG");
        EXPECT_EQ(line.logger, "vx.vault.clients.ConjurVaultClient");
    }
}

TEST_F(ConjurVaultClientTest, ProgressLinesShowTheVaultWithoutItsPassword) {
    factory->replies = {loginReply(), Reply{CURLE_OK, 200, {"v"}, "", ""}};
    ConjurVaultClient client(factory, "https://svc:s3cretpw@vault.example:8443/", "acct");
    ASSERT_EQ(client.authenticate("app", apiKey), CredentialResponseError::Success);
    ASSERT_EQ(client.getCredential("db").error, CredentialResponseError::Success);

    // The vault itself still gets the user information.
    EXPECT_EQ(factory->exchanges.at(0).url,
              "https://svc:s3cretpw@vault.example:8443/authn/acct/host%2Fapp/authenticate");
    const auto lines = logs.lines();
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0].message,
              "Authenticating with Conjur at: https://svc:***@vault.example:8443/authn/acct/host%2Fapp/authenticate");
    EXPECT_EQ(lines[2].message,
              "Retrieving secret from Conjur at: https://svc:***@vault.example:8443/secrets/acct/variable/db");
}

TEST_F(ConjurVaultClientTest, DefaultBoundIsSixtySeconds) {
    ConjurVaultClient client(factory, "https://v", "a");
    client.authenticate("h", apiKey);
    EXPECT_EQ(factory->exchanges.at(0).timeoutSeconds, 60);
}

TEST_F(ConjurVaultClientTest, ReadBeforeLoginTakesNoHandle) {
    ConjurVaultClient client(factory, "https://v", "a");
    const auto response = client.getCredential("x");
    EXPECT_EQ(response.error, CredentialResponseError::NotAuthenticated);
    EXPECT_EQ(response.message, "Token is not set. Please authenticate first.");
    EXPECT_TRUE(factory->exchanges.empty());
    EXPECT_TRUE(logs.lines().empty());
}

TEST_F(ConjurVaultClientTest, LoginWithEmptyBodyLeavesNoToken) {
    factory->replies = {Reply{}};
    ConjurVaultClient client(factory, "https://v", "a");
    EXPECT_EQ(client.authenticate("h", apiKey), CredentialResponseError::Success);
    EXPECT_EQ(client.getCredential("x").error, CredentialResponseError::NotAuthenticated);
    EXPECT_EQ(factory->exchanges.size(), 1u);
}

TEST_F(ConjurVaultClientTest, LoginOutcomes) {
    struct Case {
        Reply reply;
        bool noHandle;
        CredentialResponseError expected;
        std::string errorLine;
    };
    const std::vector<Case> cases = {
        {Reply{CURLE_OK, 401, {}, "", ""}, false, CredentialResponseError::Unauthorized,
         "Authentication failed with response code: 401"},
        {Reply{CURLE_OK, 404, {}, "", ""}, false, CredentialResponseError::Unauthorized,
         "Authentication failed with response code: 404"},
        {Reply{CURLE_OK, 500, {"oops"}, "", ""}, false, CredentialResponseError::Unauthorized,
         "Authentication failed with response code: 500"},
        {Reply{CURLE_COULDNT_RESOLVE_HOST, 0, {}, "", "no such host"}, false, CredentialResponseError::Inaccessible,
         "Failed to perform transfer: no such host"},
        {Reply{CURLE_COULDNT_CONNECT, 0, {}, "", "refused"}, false, CredentialResponseError::Inaccessible,
         "Failed to perform transfer: refused"},
        {Reply{CURLE_PEER_FAILED_VERIFICATION, 0, {}, "", "bad cert"}, false, CredentialResponseError::Failure,
         "Failed to perform transfer: bad cert"},
        {Reply{CURLE_OPERATION_TIMEDOUT, 0, {}, "", "timed out"}, false, CredentialResponseError::Failure,
         "Failed to perform transfer: timed out"},
        {Reply{}, true, CredentialResponseError::Failure, "Failed to create handle"},
        {Reply{CURLE_OK, 200, {}, "setAllowedProtocols", "e"}, false, CredentialResponseError::Failure,
         "Failed to set allowed protocols: e"},
        {Reply{CURLE_OK, 200, {}, "setTimeout", "e"}, false, CredentialResponseError::Failure,
         "Failed to set timeout: e"},
        {Reply{CURLE_OK, 200, {}, "setUrl", "e"}, false, CredentialResponseError::Failure, "Failed to set URL: e"},
        {Reply{CURLE_OK, 200, {}, "setBody", "e"}, false, CredentialResponseError::Failure,
         "Failed to set post body: e"},
        {Reply{CURLE_OK, 200, {}, "setHeaders", "e"}, false, CredentialResponseError::Failure,
         "Failed to set headers: e"},
        {Reply{CURLE_OK, 200, {}, "setWriteCallback", "e"}, false, CredentialResponseError::Failure,
         "Failed to set write callback: e"},
    };
    for (const auto& c : cases) {
        LogCapture local;
        auto caseFactory = std::make_shared<FakeCurlHandleFactory>();
        caseFactory->replies = {c.reply};
        caseFactory->giveNoHandle = c.noHandle;
        ConjurVaultClient client(caseFactory, "https://v", "a");
        EXPECT_EQ(client.authenticate("h", apiKey), c.expected) << c.errorLine;
        std::vector<std::string> errors;
        for (const auto& line : local.lines()) {
            if (line.level == "ERROR") {
                errors.push_back(line.message);
            }
        }
        EXPECT_EQ(errors, std::vector<std::string>{c.errorLine});
    }
}

TEST_F(ConjurVaultClientTest, ReadOutcomes) {
    struct Case {
        Reply reply;
        CredentialResponseError expected;
        std::string message;
        std::string errorLine;  // empty: no ERROR line
    };
    const std::vector<Case> cases = {
        {Reply{CURLE_OK, 401, {"x"}, "", ""}, CredentialResponseError::Unauthorized, "Authentication failed", ""},
        {Reply{CURLE_OK, 403, {}, "", ""}, CredentialResponseError::Unauthorized,
         "Token is not authorized to access the secret", ""},
        {Reply{CURLE_OK, 404, {"{\"error\":1}"}, "", ""}, CredentialResponseError::NotFound, "Secret not found", ""},
        {Reply{CURLE_OK, 422, {"ignored"}, "", ""}, CredentialResponseError::Success, "", ""},
        {Reply{CURLE_OK, 502, {}, "", ""}, CredentialResponseError::Inaccessible, "Vault is inaccessible", ""},
        {Reply{CURLE_OK, 500, {}, "", ""}, CredentialResponseError::Failure,
         "Failed to retrieve secret, response code: 500", ""},
        {Reply{CURLE_COULDNT_CONNECT, 0, {}, "", "refused"}, CredentialResponseError::Inaccessible,
         "Curl couldn't connect (refused)", "Failed to perform transfer: refused"},
        {Reply{CURLE_OPERATION_TIMEDOUT, 0, {}, "", "slow"}, CredentialResponseError::Failure,
         "Failed to perform transfer(slow)", "Failed to perform transfer: slow"},
        {Reply{CURLE_OK, 200, {}, "setUrl", "e"}, CredentialResponseError::Failure, "Failed to set URL(e)",
         "Failed to set URL: e"},
        {Reply{CURLE_OK, 200, {}, "setHeaders", "e"}, CredentialResponseError::Failure, "Failed to set headers(e)",
         "Failed to set headers: e"},
        {Reply{CURLE_OK, 200, {}, "setWriteCallback", "e"}, CredentialResponseError::Failure,
         "Failed to set write callback(e)", "Failed to set write callback: e"},
        {Reply{CURLE_OK, 200, {}, "setAllowedProtocols", "e"}, CredentialResponseError::Failure,
         "Failed to set allowed protocols(e)", "Failed to set allowed protocols: e"},
    };
    for (const auto& c : cases) {
        auto caseFactory = std::make_shared<FakeCurlHandleFactory>();
        caseFactory->replies = {loginReply(), c.reply};
        ConjurVaultClient client(caseFactory, "https://v", "a");
        ASSERT_EQ(client.authenticate("h", apiKey), CredentialResponseError::Success);
        LogCapture local;
        const auto response = client.getCredential("id");
        EXPECT_EQ(response.error, c.expected) << c.message;
        EXPECT_EQ(response.message, c.message);
        EXPECT_TRUE(response.value.empty()) << c.message;
        std::vector<std::string> errors;
        for (const auto& line : local.lines()) {
            if (line.level == "ERROR") {
                errors.push_back(line.message);
            }
        }
        EXPECT_EQ(errors, c.errorLine.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.errorLine});
    }
    EXPECT_EQ(logs.allText().find(token), std::string::npos);
    EXPECT_EQ(logs.allText().find(apiKey), std::string::npos);
}

TEST_F(ConjurVaultClientTest, EveryExchangeTakesItsOwnHandleAndLoginDropsTheOldToken) {
    factory->replies = {loginReply(), Reply{CURLE_OK, 401, {}, "", ""}, Reply{}, Reply{}};
    ConjurVaultClient client(factory, "https://v", "a");
    ASSERT_EQ(client.authenticate("h", apiKey), CredentialResponseError::Success);
    EXPECT_EQ(client.authenticate("h", apiKey), CredentialResponseError::Unauthorized);
    EXPECT_EQ(client.getCredential("x").error, CredentialResponseError::NotAuthenticated);
    EXPECT_EQ(factory->exchanges.size(), 2u);
}

TEST(ConjurWriteCallbackTest, AppendsTheWholePieceToTheSinkBuffer) {
    vx::rc::vault_accessor::clients::SecureBuffer buffer;
    vx::rc::vault_accessor::clients::AnswerRoom room(nullptr, 16);
    vx::rc::vault_accessor::clients::AnswerSink sink(buffer, room, 8, nullptr);
    char piece[] = {'a', '\0', 'b', 'c'};
    EXPECT_EQ(ConjurVaultClient::writeToSecureBuffer(piece, 2, 2, &sink), 4u);
    EXPECT_EQ(buffer.view(), std::string("a\0bc", 4));
    EXPECT_EQ(ConjurVaultClient::writeToSecureBuffer(piece, 1, 4, &sink), 4u);
    EXPECT_EQ(ConjurVaultClient::writeToSecureBuffer(piece, 1, 1, &sink), 0u) << "over the answer's cap";
    EXPECT_TRUE(sink.refused());
}

// The room counts a kept secret's JSON text without writing it: never less than JsonCpp's
// writer makes of it, and exactly as much for ASCII.
TEST(ConjurAnswerRoomTest, JsonTextBytesBoundTheWritersText) {
    const struct {
        std::string text;
        bool exact;
    } cases[] = {
        {"plain-value", true},         {"\x01\x1f", true},  {"\"\\/", true},
        {"\b\f\n\r\t\x7f", true}, {"\xc3\xa9", false}, {"\xf0\x9f\x98\x80", false},
        {"\xff\xc3", false},         {"\xe2\x82", false},
    };
    for (const auto& c : cases) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
        const auto written = Json::FastWriter().write(Json::Value(c.text)).size() - 1;  // its line feed
#pragma GCC diagnostic pop
        const auto counted = vx::rc::vault_accessor::clients::AnswerRoom::jsonTextBytes(c.text);
        EXPECT_LE(written, counted) << c.text;
        if (c.exact) {
            EXPECT_EQ(written, counted) << c.text;
        }
    }
}

// What one request's answers may hold: the bound per request and the process budget, each
// refusal a clear failure, and nothing held once the responses and the client are gone.
TEST(ConjurAnswerRoomTest, AnswersBeyondTheBoundOrTheBudgetAreRefused) {
    constexpr std::size_t MiB = 1024 * 1024;
    const std::string plain(4 * MiB, 'h');
    const std::string control(4 * MiB, '\x01');
    const std::string small(1000, 'h');
    struct Case {
        std::string name;
        std::size_t budget;
        std::vector<std::string> values;  // one read each, in order
        std::size_t served;               // reads that succeed before the refusal
        std::string message;              // of the first refused read; empty: none refused
    };
    const std::vector<Case> cases = {
        {"one value at the cap and small ones", 32 * MiB, {plain, small, small}, 3, ""},
        {"a value past the cap", 32 * MiB, {plain + "h"}, 0, "Vault answer too large"},
        {"a second value at the cap", 32 * MiB, {plain, plain}, 1, "Vault answer too large"},
        {"control bytes grow six-fold as text", 32 * MiB, {control}, 0, "Vault answer too large"},
        {"twenty control-byte values", 32 * MiB, std::vector<std::string>(20, control), 0, "Vault answer too large"},
        {"small answers need no budget", 0, {small, small}, 2, ""},
        {"a large answer needs budget", 1 * MiB, {plain}, 0, "Vault answer does not fit in memory now"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto budget = std::make_shared<vx::util::MemoryBudget>(c.budget);
        auto factory = std::make_shared<FakeCurlHandleFactory>();
        factory->replies.push_back(Reply{CURLE_OK, 200, {token}, "", ""});
        for (const auto& value : c.values) {
            Reply reply{CURLE_OK, 200, {}, "", ""};
            for (std::size_t at = 0; at < value.size(); at += 16 * 1024) {
                reply.bodyPieces.push_back(value.substr(at, 16 * 1024));
            }
            factory->replies.push_back(reply);
        }
        {
            std::vector<vx::rc::vault_accessor::clients::CredentialResponse> kept;
            ConjurVaultClient client(factory, "https://v", "a", std::chrono::seconds(5), budget);
            ASSERT_EQ(client.authenticate("h", apiKey), CredentialResponseError::Success);
            std::string message;
            for (std::size_t i = 0; i < c.values.size() && message.empty(); ++i) {
                auto response = client.getCredential("id" + std::to_string(i));
                if (response.error != CredentialResponseError::Success) {
                    EXPECT_EQ(i, c.served);
                    EXPECT_TRUE(response.value.empty());
                    message = response.message;
                } else {
                    EXPECT_EQ(response.value.view(), c.values[i]);
                    kept.push_back(std::move(response));
                }
            }
            EXPECT_EQ(message, c.message);
            EXPECT_EQ(kept.size(), c.served);
            EXPECT_LE(budget->inUse(), c.budget);
        }
        EXPECT_EQ(budget->inUse(), 0u) << "held after the request";
    }
}

}  // namespace
