/*
 * Tests GetCredentialsHandler against a mocked vault service: success answers, rejected requests,
 * the mapping of vault exceptions to status, body and log line, memory-budget accounting for held
 * inputs, and the JSON value limit that guards the reader. Most tests go through the fixture's
 * run(), which records every response the handler passes to its callback, so "answered exactly
 * once" is checked by counting them. LogCapture objects collect the lines logged while they exist.
 * The JsonValueLimit tests check that countJsonValues never counts fewer values than the JSON
 * reader actually builds, for inputs built to confuse a counter.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <json/reader.h>

#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "FakeRequest.h"
#include "JsonReaderCount.h"
#include "LogCapture.h"
#include "handlers/GetCredentialsHandler.h"
#include "handlers/HttpResponse.h"
#include "handlers/JsonValueLimit.h"
#include "services/VaultExceptions.h"
#include "vx/util/MemoryBudget.h"

namespace {

using vx::rc::IHttpResponse;
using vx::rc::vault_accessor::clients::SecureBuffer;
using vx::rc::vault_accessor::handlers::GetCredentialsHandler;
using vx::rc::vault_accessor::handlers::HttpResponse;
using vx::rc::vault_accessor::handlers::countJsonValues;
using vx::rc::vault_accessor::handlers::exceedsJsonValueLimit;
using vx::rc::vault_accessor::handlers::kMaxJsonValues;
using namespace vx::rc::vault_accessor::service;
using ::testing::_;
using ::testing::Return;

// Mocks the single service call the handler makes; each test sets the expected arguments and the
// result or exception.
class MockVaultService : public IVaultService {
public:
    MOCK_METHOD(Credentials, getCredentials,
                (VaultType, const std::string&, const Json::Value&, const std::vector<std::string>&), (const, override));
};

// A copy of what the callback saw, so responses can be checked after execute returns.
struct Answer {
    int32_t status = 0;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
};

// Holds an unknown "extra" member, which must not cause rejection. The ids are in the order b, a,
// so the success test can show they reach the service in request order while the answer is sorted.
constexpr char validRequest[] =
    R"({"vaultType":"conjur","vaultUrl":"https://vault.example","extra":1,)"
    R"("vaultAuthentication":{"account":"acct","hostId":"h","apiKey":"k"},"vaultCredentials":["b","a"]})";

class GetCredentialsHandlerTest : public ::testing::Test {
protected:
    std::shared_ptr<MockVaultService> service = std::make_shared<MockVaultService>();
    // Built with the service alone; the budget tests construct their own handler with a
    // MemoryBudget.
    GetCredentialsHandler handler{service};
    vx::test::LogCapture logs;

    // Each callback call adds one Answer, so a vector of size 1 proves the handler answered once.
    std::vector<Answer> run(const std::string& body) {
        std::vector<Answer> answers;
        handler.execute(vx::test::FakeRequest(body), [&](const IHttpResponse& response) {
            answers.push_back({response.getStatusCode(), response.getBody(), response.getHeaders()});
        });
        return answers;
    }

    // Also asserts that every captured line came from the handler's logger at ERROR level.
    std::vector<std::string> errorLines() const {
        std::vector<std::string> lines;
        for (const auto& line : logs.lines()) {
            EXPECT_EQ(line.logger, "vx.vault.handlers.GetCredentials");
            EXPECT_EQ(line.level, "ERROR");
            lines.push_back(line.message);
        }
        return lines;
    }
};

// Fills each id's value by appending its text, which allows values holding a NUL byte.
Credentials secrets(const std::vector<std::pair<std::string, std::string>>& entries) {
    Credentials credentials;
    for (const auto& [id, text] : entries) {
        credentials[id].append(text);
    }
    return credentials;
}

// The value for "a" is ten bytes with a NUL after "one", yet the answer shows "one": the JSON text
// stops at the NUL. Keys come out sorted and compact, with a trailing newline, a single
// Content-Type header and no log lines.
TEST_F(GetCredentialsHandlerTest, SuccessAnswersSortedCompactData) {
    EXPECT_CALL(*service, getCredentials(VaultType::Conjur, "https://vault.example", _,
                                         std::vector<std::string>{"b", "a"}))
        .WillOnce(Return(secrets({{"b", "two"}, {"a", std::string("one\0hidden", 10)}})));
    const auto answers = run(validRequest);
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].status, 200);
    EXPECT_EQ(answers[0].body, "{\"data\":{\"a\":\"one\",\"b\":\"two\"}}\n");
    EXPECT_EQ(answers[0].headers,
              (std::vector<std::pair<std::string, std::string>>{{"Content-Type", "application/json"}}));
    EXPECT_TRUE(logs.lines().empty());
}

// While the vault is asked, the request holds what it asks for, not its document: the
// authentication members the service reads, and an id list paid for from the budget once long.
TEST(GetCredentialsHandlerInputsTest, TheVaultIsAskedWithoutTheDocument) {
    // A 4 MiB budget; the ids built below are "0" through "19999", each quoted.
    const auto budget = std::make_shared<vx::util::MemoryBudget>(4 * 1024 * 1024);
    const auto service = std::make_shared<MockVaultService>();
    GetCredentialsHandler handler{service, budget};
    std::string ids;
    for (int i = 0; i < 20000; ++i) {
        // For i = 0 this adds "0" with its quotes; for i = 1 it adds a comma, then "1" in quotes.
        ids += (i == 0 ? "\"" : ",\"") + std::to_string(i) + "\"";
    }
    const std::string body = R"({"vaultType":"conjur","vaultUrl":"u","vaultCredentials":[)" + ids +
                             R"(],"vaultAuthentication":{"account":"a","apiKey":7,"junk":[1,2,3]}})";
    std::size_t heldDuringCall = 0;
    EXPECT_CALL(*service, getCredentials(_, _, _, _))
        .WillOnce([&](VaultType, const std::string&, const Json::Value& authentication,
                      const std::vector<std::string>& asked) {
            Json::Value expected;
            expected["account"] = "a";
            expected["apiKey"] = 7;
            // Only account and apiKey reach the service: the "junk" member is dropped, and hostId,
            // absent from the request, is not added.
            EXPECT_EQ(authentication, expected);
            EXPECT_EQ(asked.size(), 20000u);
            heldDuringCall = budget->inUse();
            return Credentials();
        });
    std::vector<int32_t> statuses;
    handler.execute(vx::test::FakeRequest(body), [&](const IHttpResponse& response) {
        statuses.push_back(response.getStatusCode());
    });
    EXPECT_EQ(statuses, std::vector<int32_t>{200});
    // The budget must be in use during the call and back to 0 afterwards, so the reservation for
    // the ids is released once the request ends.
    EXPECT_GT(heldDuringCall, 0u) << "20,000 ids hold more than the free allowance";
    EXPECT_EQ(budget->inUse(), 0u);

    // No room in the budget: a clear failure before the vault is asked.
    const auto held = budget->tryReserve(budget->capacity());
    vx::test::LogCapture logs;
    statuses.clear();
    handler.execute(vx::test::FakeRequest(body), [&](const IHttpResponse& response) {
        statuses.push_back(response.getStatusCode());
    });
    EXPECT_EQ(statuses, std::vector<int32_t>{500});
    ASSERT_EQ(logs.lines().size(), 1u);
    EXPECT_EQ(logs.lines()[0].message, "Internal Server Error: Request inputs do not fit in memory now, URL: u");
}

// A long URL or login member is held for the whole vault exchange, like a long id list, and
// is paid for from the budget the same way.
TEST(GetCredentialsHandlerInputsTest, LongUrlAndLoginMembersArePaidFor) {
    // Each case puts 2 MiB of text into one member; the rest stay short.
    constexpr std::size_t kLong = 2 * 1024 * 1024;
    const std::string longText(kLong, 'x');
    const struct {
        const char* name;
        std::string url;
        std::string account, hostId, apiKey;
    } cases[] = {
        {"url", "https://vault.example/" + longText, "a", "h", "k"},
        {"account", "u", longText, "h", "k"},
        {"hostId", "u", "a", longText, "k"},
        {"apiKey", "u", "a", "h", longText},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto budget = std::make_shared<vx::util::MemoryBudget>(4 * 1024 * 1024);
        const auto service = std::make_shared<MockVaultService>();
        GetCredentialsHandler handler{service, budget};
        Json::Value request;
        request["vaultType"] = "conjur";
        request["vaultUrl"] = c.url;
        request["vaultAuthentication"]["account"] = c.account;
        request["vaultAuthentication"]["hostId"] = c.hostId;
        request["vaultAuthentication"]["apiKey"] = c.apiKey;
        request["vaultCredentials"].append("s");
        const std::string body = request.toStyledString();
        std::size_t heldDuringCall = 0;
        EXPECT_CALL(*service, getCredentials(_, _, _, _)).WillOnce([&] {
            heldDuringCall = budget->inUse();
            return Credentials();
        });
        std::vector<int32_t> statuses;
        const auto collect = [&](const IHttpResponse& response) { statuses.push_back(response.getStatusCode()); };
        handler.execute(vx::test::FakeRequest(body), collect);
        EXPECT_EQ(statuses, std::vector<int32_t>{200});
        // At least 2,097,152 − 65,536 = 2,031,616 bytes must be held while the vault is asked,
        // showing the long member is charged to the budget.
        EXPECT_GE(heldDuringCall, kLong - 64 * 1024);
        EXPECT_EQ(budget->inUse(), 0u);

        const auto held = budget->tryReserve(budget->capacity());
        vx::test::LogCapture logs;
        statuses.clear();
        handler.execute(vx::test::FakeRequest(body), collect);
        EXPECT_EQ(statuses, std::vector<int32_t>{500});
        ASSERT_EQ(logs.lines().size(), 1u);
        // rfind at position 0 checks only the message's prefix, because the URL at its end differs
        // from case to case.
        EXPECT_EQ(logs.lines()[0].message.rfind("Internal Server Error: Request inputs do not fit in memory now, URL: ", 0), 0u);
    }
}

// An empty result is answered as the JSON null, not as an empty data object.
TEST_F(GetCredentialsHandlerTest, EmptyResultIsNull) {
    EXPECT_CALL(*service, getCredentials(_, _, _, std::vector<std::string>{})).WillOnce(Return(Credentials()));
    const auto answers = run(
        R"({"vaultType":"conjur","vaultUrl":"u","vaultAuthentication":{},"vaultCredentials":[]})");
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].status, 200);
    EXPECT_EQ(answers[0].body, "null\n");
}

// Scalar ids are turned into text: 7 becomes "7", true becomes "true", null becomes the empty
// string, and "x" stays as it is.
TEST_F(GetCredentialsHandlerTest, ScalarIdsBecomeText) {
    EXPECT_CALL(*service, getCredentials(_, _, _, std::vector<std::string>{"7", "true", "", "x"}))
        .WillOnce(Return(Credentials()));
    run(R"({"vaultType":"conjur","vaultUrl":"u","vaultAuthentication":{},"vaultCredentials":[7,true,null,"x"]})");
}

// Bodies that do not parse get the invalid JSON message; bodies that parse but have the wrong
// shape or member types get the invalid data message. Every case answers 400 without asking the
// vault and without logging.
TEST_F(GetCredentialsHandlerTest, RequestsRejectedBeforeTheVault) {
    const std::string invalidJson = "{\"error\":{\"message\":\"Invalid JSON request body\"}}\n";
    const std::string invalidData = "{\"error\":{\"message\":\"Invalid request data\"}}\n";
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", invalidJson},
        {"abc", invalidJson},
        {"[]", invalidData},
        {"{}", invalidData},
        {R"({"vaultType":1,"vaultUrl":"u","vaultAuthentication":{},"vaultCredentials":[]})", invalidData},
        {R"({"vaultType":"conjur","vaultAuthentication":{},"vaultCredentials":[]})", invalidData},
        {R"({"vaultType":"conjur","vaultUrl":"u","vaultAuthentication":"x","vaultCredentials":[]})", invalidData},
        {R"({"vaultType":"conjur","vaultUrl":"u","vaultAuthentication":{}})", invalidData},
        {R"({"vaultType":"conjur","vaultUrl":"u","vaultAuthentication":{},"vaultCredentials":"a"})", invalidData},
        // A nested array or object has no text form.
        {R"({"vaultType":"conjur","vaultUrl":"u","vaultAuthentication":{},"vaultCredentials":["a",["b"]]})",
         invalidData},
        {R"({"vaultType":"conjur","vaultUrl":"u","vaultAuthentication":{},"vaultCredentials":[{"id":"b"}]})",
         invalidData},
    };
    EXPECT_CALL(*service, getCredentials).Times(0);
    for (const auto& [request, body] : cases) {
        const auto answers = run(request);
        ASSERT_EQ(answers.size(), 1u) << request;
        EXPECT_EQ(answers[0].status, 400) << request;
        EXPECT_EQ(answers[0].body, body) << request;
    }
    EXPECT_TRUE(logs.lines().empty());
}

// "Conjur" with a capital C is unknown; the answer echoes the type, and unlike other rejections
// this one is logged.
TEST_F(GetCredentialsHandlerTest, UnknownVaultTypeIsCaseSensitive) {
    EXPECT_CALL(*service, getCredentials).Times(0);
    const auto answers =
        run(R"({"vaultType":"Conjur","vaultUrl":"u","vaultAuthentication":{},"vaultCredentials":[]})");
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].status, 400);
    EXPECT_EQ(answers[0].body, "{\"error\":{\"message\":\"Unknown vault type: Conjur\"}}\n");
    EXPECT_EQ(errorLines(), std::vector<std::string>{"Vault type not supported: Conjur"});
}

// Each row throws one exception type from the service and checks the status, the body and the
// single log line it maps to. Only the not-found row adds a secret_id member to the body. The
// unsupported-type row logs the request's type as a number.
TEST_F(GetCredentialsHandlerTest, VaultFailureTable) {
    struct Row {
        std::function<void()> raise;
        int32_t status;
        std::string body;
        std::string logLine;
    };
    const std::string url = "https://vault.example";
    const std::string internal = "{\"error\":{\"message\":\"Internal server error\"}}\n";
    const std::vector<Row> rows = {
        {[] { throw VaultInaccessibleException(); }, 502, "{\"error\":{\"message\":\"Vault is inaccessible\"}}\n",
         "Vault inaccessible, URL: " + url},
        {[] { throw VaultAuthenticationException(); }, 401,
         "{\"error\":{\"message\":\"Vault authentication failed\"}}\n", "Vault Authentication failed, URL: " + url},
        {[] { throw VaultCredentialNotFoundException("db/pw"); }, 404,
         "{\"error\":{\"message\":\"Vault credential not found: db/pw\",\"secret_id\":\"db/pw\"}}\n",
         "Vault Credential not found: db/pw"},
        {[] { throw VaultTypeNotSupportedException(); }, 500, internal,
         "Vault type not supported, URL: " + url + ", type: 0"},
        {[] { throw VaultServiceException(); }, 500, internal, "Vault Service exception, URL: " + url},
        {[] { throw std::runtime_error("boom"); }, 500, internal, "Internal Server Error: boom, URL: " + url},
    };
    for (const auto& row : rows) {
        // A fresh capture per row, so each row sees only its own log line.
        vx::test::LogCapture rowLogs;
        // A new expectation each row supersedes the previous one. The trailing return only gives
        // the lambda its Credentials type, since every raise throws.
        EXPECT_CALL(*service, getCredentials).WillOnce([&row](auto&&...) -> Credentials {
            row.raise();
            return {};
        });
        const auto answers = run(validRequest);
        ASSERT_EQ(answers.size(), 1u) << row.logLine;
        EXPECT_EQ(answers[0].status, row.status);
        EXPECT_EQ(answers[0].body, row.body);
        const auto lines = rowLogs.lines();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].message, row.logLine);
        EXPECT_EQ(lines[0].level, "ERROR");
    }
}

// The callback throws on the 200 answer; the handler then sends a 500 as a second answer and logs
// the callback's exception text with the request URL.
TEST_F(GetCredentialsHandlerTest, FailedDeliveryOfTheSuccessAnswerBecomes500) {
    EXPECT_CALL(*service, getCredentials).WillOnce(Return(secrets({{"a", "v"}})));
    std::vector<Answer> answers;
    handler.execute(vx::test::FakeRequest(validRequest), [&](const IHttpResponse& response) {
        answers.push_back({response.getStatusCode(), response.getBody(), {}});
        if (response.getStatusCode() == 200) {
            throw std::runtime_error("write failed");
        }
    });
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_EQ(answers[1].status, 500);
    EXPECT_EQ(errorLines(), std::vector<std::string>{"Internal Server Error: write failed, URL: https://vault.example"});
}

// An error with an empty secret id has no secret_id member, and the credentials passed in do not
// appear in the error body.
TEST(HttpResponseTest, ErrorWithoutSecretIdHasNoSecretIdMember) {
    const HttpResponse response(502, "m", "", secrets({{"a", "never shown"}}));
    EXPECT_EQ(response.getBody(), "{\"error\":{\"message\":\"m\"}}\n");
}

using vx::test::valuesBuiltByReader;

// Reserving up front avoids repeated growth when building bodies of hundreds of thousands of
// characters.
std::string repeat(const std::string& text, std::size_t times) {
    std::string result;
    result.reserve(text.size() * times);
    for (std::size_t i = 0; i < times; ++i) {
        result += text;
    }
    return result;
}

// An object of n members with no comma between them: after each comment the reader takes
// the string "x" as the separator.
std::string membersPartedBySwallowedStrings(std::size_t n) {
    std::string body = "{";
    for (std::size_t i = 0; i < n; ++i) {
        body += "\"k" + std::to_string(i) + "\":0/**/\"x\"";
    }
    return body + "}";
}

// The count runs beside the reader on each body: never fewer values than the reader builds.
// After a comment inside an object the reader takes whatever token follows as the separator,
// so a bracket opens nothing and a swallowed token hides no value from the count.
TEST(JsonValueLimitTest, CountIsNeverBelowWhatTheReaderBuilds) {
    const std::string zeros = "[0" + repeat(",0", 2000) + "]";
    const struct {
        std::string name;
        std::string body;
    } cases[] = {
        {"a real request", R"({"vaultType":"conjur","vaultCredentials":["a,b","c"],"n":[1,2]})"},
        {"commas and brackets inside strings", R"(["a,[b]{c}", "\",\"", "\\", ","])"},
        {"line comment with a quote", "// \"\n[0,0,0]"},
        {"line comment ended by a carriage return", "// \" [\r[0,0,0]"},
        {"line comment with commas", "[0, // , , ,\n0]"},
        {"block comment with a quote", "/* \" */ [0,0,0]"},
        {"block comment with commas and brackets", "[0 /* ,[{, */ ,0]"},
        {"block comment ends at the first close", "[0 /* a */ , /* \" */ 0]"},
        {"a slash opening no comment stops the reader", "[0, /x ,0,0]"},
        {"a quote inside a string inside a comment", "/* \"\\\" */ [0,0]"},
        {"comment markers inside a string", R"(["/*", 0, "//", 0])"},
        {"empty containers are counted as if filled", "[[],{}]"},
        {"an unterminated string", "[0,\"abc,"},
        {"an unterminated comment", "[0, /* ,,,"},
        {"trailing text after the root", "[0] ,,,"},
        {"nesting at the reader's depth", repeat("[", 1000) + repeat("]", 1000)},
        {"nesting past the reader's depth", repeat("[", 1001) + "0,0,0,0" + repeat("]", 1001)},
        {"hidden behind deep nesting", repeat("[", 1001) + repeat("0,", 5000) + "0"},
        {"a comment then a bracket, past the reader's depth",
         "{" + repeat("\"a\":0/**/[", 1001) + "\"z\":" + zeros + "}"},
        {"a comment then a brace, past the reader's depth",
         "{" + repeat("\"a\":0/**/{", 1001) + "\"z\":" + zeros + "}"},
        {"a comment then a string", R"({"a":0/**/"x""b":1})"},
        {"a comment then a number", R"({"a":0/**/1"b":1})"},
        {"a comment then a literal", "{\"a\":0//\ntrue\"b\":1}"},
        {"a comment then a slash opening no comment", R"({"a":0/**//x"b":1})"},
        {"a comment then a slash taking a quote along", "{\"a\":0/**//\"\"b\":" + zeros + "}"},
        {"an empty element left behind by a failed read", "[,"},
    };
    for (const auto& c : cases) {
        EXPECT_LE(valuesBuiltByReader(c.body), countJsonValues(c.body)) << c.name;
    }
}

TEST(JsonValueLimitTest, LimitCannotBeHidden) {
    // The array, its zeros and the slot a failed read leaves: exactly the limit of values.
    const std::string zeros = "[0" + repeat(",0", kMaxJsonValues - 3);
    // kMaxJsonValues + 1 commas: enough to go over the limit if each comma were counted as a
    // value.
    const std::string commas(kMaxJsonValues + 1, ',');
    const struct {
        std::string name;
        std::string body;
        bool exceeds;
    } cases[] = {
        {"exactly the limit", zeros + "]", false},
        {"one value more", zeros + ",0]", true},
        {"commas inside a string", "[\"" + commas + "\"]", false},
        {"an escaped quote does not end the string", "[\"\\\"" + commas + "\"]", false},
        {"commas inside a block comment", "[0/*" + commas + "*/]", false},
        {"commas alone start no value", "[" + commas + "]", false},
        {"behind a line comment holding a quote", "// \"\n" + zeros + ",0]", true},
        {"behind a block comment holding a quote", "/* \" */" + zeros + ",0]", true},
        {"behind a comment ended by a carriage return", "// \"\r" + zeros + ",0]", true},
        {"a long body of few values", "[\"" + std::string(2 * kMaxJsonValues, 'x') + "\"]", false},
        {"deep nesting counts every bracket", repeat("[", 100000), true},
        {"behind brackets a comment swallowed",
         "{" + repeat("\"a\":0/**/[", 1000) + "\"z\":" + zeros + ",0]}", true},
        {"members parted by a swallowed string", membersPartedBySwallowedStrings(kMaxJsonValues), true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(exceedsJsonValueLimit(c.body), c.exceeds) << c.name;
        EXPECT_LE(valuesBuiltByReader(c.body), countJsonValues(c.body)) << c.name;
    }
}

// Runs the limit through the whole handler. Bodies over the limit get 413 before any parsing, so
// 100,000 nested arrays, which the reader would also reject, get 413. Bodies under the limit but
// past the reader's depth, such as 1,001 nested arrays, get the reader's 400. None reach the vault
// or log.
TEST_F(GetCredentialsHandlerTest, BodiesPastTheLimitOrTheReadersDepth) {
    const std::string tooLarge = "{\"error\":{\"message\":\"Request body too large\"}}\n";
    const std::string invalidJson = "{\"error\":{\"message\":\"Invalid JSON request body\"}}\n";
    const std::string hidden = "// \"\n[0" + repeat(",0", kMaxJsonValues) + "]";
    const struct {
        std::string name;
        std::string body;
        int32_t status;
        const std::string& answer;
    } cases[] = {
        {"values hidden behind a comment", hidden, 413, tooLarge},
        {"members parted by swallowed strings", membersPartedBySwallowedStrings(kMaxJsonValues), 413, tooLarge},
        {"values behind brackets a comment swallowed",
         "{" + repeat("\"a\":0/**/[", 1000) + "\"z\":[0" + repeat(",0", kMaxJsonValues) + "]}", 413, tooLarge},
        {"1,001 nested arrays", repeat("[", 1001), 400, invalidJson},
        {"100,000 nested arrays", repeat("[", 100000), 413, tooLarge},
        {"100,000 nested objects", repeat("{\"a\":", 100000), 413, tooLarge},
    };
    EXPECT_CALL(*service, getCredentials).Times(0);
    for (const auto& c : cases) {
        const auto answers = run(c.body);
        ASSERT_EQ(answers.size(), 1u) << c.name;
        EXPECT_EQ(answers[0].status, c.status) << c.name;
        EXPECT_EQ(answers[0].body, c.answer) << c.name;
    }
    EXPECT_TRUE(logs.lines().empty());
}

// A request whose body cannot even be copied.
class UnreadableRequest : public vx::test::FakeRequest {
public:
    UnreadableRequest() : FakeRequest("") {}
    std::string getBody() const override { throw std::bad_alloc(); }
};

// The 500 log shows the exception's what() text and an empty URL, since no body was read.
TEST_F(GetCredentialsHandlerTest, UnexpectedFailuresAreAnsweredOnce) {
    std::vector<Answer> answers;
    handler.execute(UnreadableRequest(), [&](const IHttpResponse& response) {
        answers.push_back({response.getStatusCode(), response.getBody(), {}});
    });
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].status, 500);
    EXPECT_EQ(answers[0].body, "{\"error\":{\"message\":\"Internal server error\"}}\n");
    EXPECT_EQ(errorLines(), std::vector<std::string>{"Internal Server Error: std::bad_alloc, URL: "});

    // A callback that fails on a failure answer is not called again.
    int calls = 0;
    // "abc" draws a 400. The callback throws on it, and that exception leaves execute with no
    // second call to the callback.
    EXPECT_THROW(handler.execute(vx::test::FakeRequest("abc"),
                                 [&](const IHttpResponse&) {
                                     ++calls;
                                     throw std::runtime_error("write failed");
                                 }),
                 std::runtime_error);
    EXPECT_EQ(calls, 1);
}

}  // namespace
