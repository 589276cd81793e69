// The handler behind the real server and the real curl handles, against the dev vault.
#include <gtest/gtest.h>
#include <json/reader.h>
#include <json/value.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "DevVault.h"
#include "LogCapture.h"
#include "handlers/GetCredentialsHandler.h"
#include "http_client/StaticCurlHandleFactory.h"
#include "http_server/HttpServer.h"
#include "services/VaultService.h"
#include "support/RefusingPort.h"
#include "support/TempDir.h"

namespace {

using namespace std::chrono_literals;
using vx::test::DevVault;
using vx::test::HttpAnswer;
using vx::test::postGetCredentials;
using vx::test::TempDir;

// The fixture's host accepts this key. TearDown fails the test if it shows up in any log line, and
// the refused-login test passes a different key.
constexpr char apiKey[] = "k3y-e2e-5b1f";
// This is the login body as the dev vault records it in base64. Comparing it with body_base64
// shows the key is sent raw, with nothing around it.
constexpr char apiKeyBase64[] = "azX0JUAzIQ56KlJx";
// These are the values the fixture's variables yield. TearDown searches every captured log line
// for each of them.
const std::vector<std::string> secretValues = {"pw-e2e-7c2d", "value-e2e-91aa", "nulhead-e2e", "nultail-e2e"};

// The object stays open here; vaultFixture appends the optional fault flags and the closing
// member. A variable given a status object makes the dev vault answer with that code: the tests
// expect 422 to come back as an empty value and 403 as a 500.
constexpr char fixture[] = R"({"accounts": {"acct": {
  "hosts": {"app/web 1": "k3y-e2e-5b1f"},
  "variables": {
    "prod/db/password": "pw-e2e-7c2d",
    "plain": "value-e2e-91aa",
    "with-nul": {"base64": "bnVsaGVhZC1lMmUAbnVsdGFpbC1lMmU="},
    "locked": {"status": 403},
    "invalid": {"status": 422}
  }}}, )";

std::string vaultFixture(const std::string& faults = "") {
    // Example: vaultFixture("\"stall\": true") ends in "stall": true, "x": 0}, and without faults
    // the text ends in "x": 0}. Either way the text is valid JSON.
    return std::string(fixture) + (faults.empty() ? "" : faults + ", ") + "\"x\": 0}";
}

class CurlEnvironment : public ::testing::Environment {
public:
    // Runs once for the whole binary, before the first test and after the last, so libcurl's
    // global state spans every Service the tests build.
    void SetUp() override { factory.globalInit(); }
    void TearDown() override { factory.globalCleanup(); }
    vx::shared::agents::measurements::http::StaticCurlHandleFactory factory;
};
// gtest takes ownership of the environment. The pointer is kept only so the registration runs
// during static initialisation.
const auto* const curlEnvironment = ::testing::AddGlobalTestEnvironment(new CurlEnvironment);

// The credential path as start-up wires it, on a free loopback port.
class Service {
public:
    // Port 0 lets the system choose a free loopback port, which post reads back through
    // getListeningPort. The bound goes to VaultService, and the stall tests time answers against
    // it.
    explicit Service(std::chrono::seconds bound = 60s) : server_("127.0.0.1", 0, 2, 1 << 20) {
        auto factory = std::make_shared<vx::shared::agents::measurements::http::StaticCurlHandleFactory>();
        auto vaultService = std::make_shared<vx::rc::vault_accessor::service::VaultService>(factory, bound);
        server_.registerMethod(std::make_shared<vx::rc::vault_accessor::handlers::GetCredentialsHandler>(vaultService),
                               "getCredentials", "POST");
        server_.run();
        // Waiting here keeps the first post from racing the listener's start-up.
        server_.waitUntilStarted();
    }
    ~Service() { server_.stop(); }
    HttpAnswer post(const std::string& body) { return postGetCredentials(server_.getListeningPort(), body); }

private:
    vx::rc::HttpServer server_;
};

// Ids are spliced in as raw JSON text, and the URL and key go in unescaped, so callers pass a
// complete JSON array such as ["plain"].
std::string request(const std::string& url, const std::string& ids, const std::string& key = apiKey) {
    return R"({"vaultType":"conjur","vaultUrl":")" + url +
           R"(","vaultAuthentication":{"account":"acct","hostId":"app/web 1","apiKey":")" + key +
           R"("},"vaultCredentials":)" + ids + "}";
}

// Parse errors are ignored; callers get whatever value jsoncpp filled in.
Json::Value parse(const std::string& text) {
    Json::Value value;
    std::istringstream stream(text);
    Json::CharReaderBuilder builder;
    std::string errors;
    Json::parseFromStream(builder, stream, &value, &errors);
    return value;
}

class VaultEndToEndTest : public ::testing::TestWithParam<std::string> {
protected:
    void SetUp() override {
        // The HTTPS variant needs the test CA directory, which only the wrapper script sets.
        // Without it the test is skipped, and startVault relies on that.
        if (https() && std::getenv("VX_TEST_CA_DIR") == nullptr) {
            GTEST_SKIP() << "HTTPS runs inside tools/dev-vault/run-with-test-ca.sh (ctest: vault.e2e.https)";
        }
    }

    void TearDown() override {
        // Whatever happened, no log line may show the key, a token or a secret value.
        const auto logText = logs.allText();
        EXPECT_EQ(logText.find(apiKey), std::string::npos);
        for (const auto& value : secretValues) {
            EXPECT_EQ(logText.find(value), std::string::npos) << value;
        }
        // vault_ stays null in tests that never start a vault, such as the unreachable-vault test.
        if (vault_) {
            for (const auto& line : vault_->recordedRequests()) {
                for (const auto& header : parse(line)["headers"]) {
                    if (header[0].asString() == "Authorization") {
                        // A 40-character slice of each Authorization header the vault received
                        // must not appear in the logs either.
                        const auto token = header[1].asString().substr(13, 40);
                        EXPECT_EQ(logText.find(token), std::string::npos);
                    }
                }
            }
        }
    }

    bool https() const { return GetParam() == "https"; }

    DevVault& startVault(const std::string& faults = "") {
        const char* caDir = std::getenv("VX_TEST_CA_DIR");
        // https() reaches this point only after SetUp found VX_TEST_CA_DIR, so caDir is not null
        // on that branch. For HTTP the CA argument is empty.
        vault_ = std::make_unique<DevVault>(work.str(), vaultFixture(faults), https() ? caDir : "");
        return *vault_;
    }
    // Valid only after startVault, because it dereferences vault_.
    std::string vaultUrl() const { return https() ? vault_->httpsUrl() : vault_->httpUrl(); }

    // Returns the messages of ERROR-level lines in the order they were logged, so tests can
    // compare exact sequences.
    std::vector<std::string> errorLines() const {
        std::vector<std::string> lines;
        for (const auto& line : logs.lines()) {
            if (line.level == "ERROR") {
                lines.push_back(line.message);
            }
        }
        return lines;
    }

    TempDir work;
    vx::test::LogCapture logs;
    std::unique_ptr<DevVault> vault_;
};

TEST_P(VaultEndToEndTest, ReadsSeveralSecrets) {
    startVault();
    Service service;
    // The trailing slash of the URL must not double the path separator.
    const auto answer =
        service.post(request(vaultUrl() + "/", R"(["prod/db/password","plain","with-nul","invalid","plain"])"));
    // Keys come back sorted, not in request order. The repeated "plain" appears once, and
    // "invalid", whose variable answers 422, comes back as an empty string.
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body,
              "{\"data\":{\"invalid\":\"\",\"plain\":\"value-e2e-91aa\",\"prod/db/password\":\"pw-e2e-7c2d\","
              "\"with-nul\":\"nulhead-e2e\"}}\n");
    EXPECT_TRUE(errorLines().empty());

    const auto requests = vault_->recordedRequests();
    // Six exchanges: one login and one read per listed id, so the repeated "plain" is read twice.
    ASSERT_EQ(requests.size(), 6u);
    const auto login = parse(requests[0]);
    // The host id is sent as host/app/web 1, with each slash and the space percent-encoded.
    EXPECT_EQ(login["path"].asString(), "/authn/acct/host%2Fapp%2Fweb%201/authenticate");
    EXPECT_EQ(parse(requests[1])["path"].asString(), "/secrets/acct/variable/prod%2Fdb%2Fpassword");
}

TEST_P(VaultEndToEndTest, SendsTheKeyAsRawBodyWithTwoHeaderLinesOnFreshConnections) {
    startVault();
    Service service;
    EXPECT_EQ(service.post(request(vaultUrl(), R"(["plain","plain"])")).status, 200);

    const auto requests = vault_->recordedRequests();
    // One login plus one read for each of the two ids.
    ASSERT_EQ(requests.size(), 3u);
    const auto login = parse(requests[0]);
    EXPECT_EQ(login["method"].asString(), "POST");
    EXPECT_EQ(login["body_base64"].asString(), apiKeyBase64);
    std::vector<std::string> ownLines;
    for (const auto& header : login["headers"]) {
        const auto name = header[0].asString();
        if (name != "Host" && name != "Accept" && name != "Content-Length") {  // libcurl's own
            ownLines.push_back(name + ": " + header[1].asString());
        }
    }
    // After libcurl's own lines are dropped, exactly these two lines set by the service remain, in
    // the order sent.
    EXPECT_EQ(ownLines, (std::vector<std::string>{"Accept-Encoding: base64",
                                                  "Content-Type: application/x-www-form-urlencoded"}));

    std::set<int> connections;
    for (const auto& line : requests) {
        connections.insert(parse(line)["connection"].asInt());
    }
    // The dev vault numbers its connections. Distinct numbers for all three exchanges show that
    // none was reused.
    EXPECT_EQ(connections.size(), requests.size()) << "every exchange opens its own connection";
}

TEST_P(VaultEndToEndTest, RefusedLoginIs401) {
    startVault();
    Service service;
    const auto answer = service.post(request(vaultUrl(), R"(["plain"])", "wrong-key"));
    EXPECT_EQ(answer.status, 401);
    EXPECT_EQ(answer.body, "{\"error\":{\"message\":\"Vault authentication failed\"}}\n");
    // Two ERROR lines: the low-level one first, then the one naming the vault URL.
    EXPECT_EQ(errorLines(), (std::vector<std::string>{"Authentication failed with response code: 401",
                                                      "Vault Authentication failed, URL: " + vaultUrl()}));
}

TEST_P(VaultEndToEndTest, MissingSecretIs404WithItsId) {
    startVault();
    Service service;
    const auto answer = service.post(request(vaultUrl(), R"(["plain","no/such","prod/db/password"])"));
    EXPECT_EQ(answer.status, 404);
    EXPECT_EQ(answer.body,
              "{\"error\":{\"message\":\"Vault credential not found: no/such\",\"secret_id\":\"no/such\"}}\n");
    EXPECT_EQ(errorLines(), (std::vector<std::string>{"Failed to get credential [no/such]: Secret not found",
                                                      "Vault Credential not found: no/such"}));
    // Three requests were made: the login, "plain" and "no/such".
    EXPECT_EQ(vault_->recordedRequests().size(), 3u) << "the id after the missing one is not read";
}

TEST_P(VaultEndToEndTest, ForbiddenSecretIs500) {
    startVault();
    Service service;
    const auto answer = service.post(request(vaultUrl(), R"(["locked"])"));
    EXPECT_EQ(answer.status, 500);
    EXPECT_EQ(answer.body, "{\"error\":{\"message\":\"Internal server error\"}}\n");
    EXPECT_EQ(errorLines(),
              (std::vector<std::string>{"Failed to get credential [locked]: Token is not authorized to access the secret",
                                        "Vault Service exception, URL: " + vaultUrl()}));
}

TEST_P(VaultEndToEndTest, LoginWithEmptyBodyIs401) {
    startVault("\"login_empty_body\": true");
    Service service;
    const auto answer = service.post(request(vaultUrl(), R"(["plain"])"));
    EXPECT_EQ(answer.status, 401);
    // Only the login reached the vault; an empty login answer ends the request before any secret
    // is read.
    EXPECT_EQ(vault_->recordedRequests().size(), 1u);
}

// Every TEST_P of VaultEndToEndTest runs twice, once per scheme.
INSTANTIATE_TEST_SUITE_P(Http, VaultEndToEndTest, ::testing::Values("http"));
INSTANTIATE_TEST_SUITE_P(Https, VaultEndToEndTest, ::testing::Values("https"));

// A subclass with its own instantiation, so these tests run for HTTP only.
class VaultEndToEndHttpTest : public VaultEndToEndTest {};

TEST_P(VaultEndToEndHttpTest, UnreachableVaultIs502) {
    Service service;
    const vx::test::RefusingPort refusing;
    // One port that refuses connections and one host under .invalid, which never resolves; both
    // must give 502.
    for (const std::string& url :
         {"http://127.0.0.1:" + std::to_string(refusing.port()), std::string("http://vault.invalid")}) {
        const auto answer = service.post(request(url, R"(["plain"])"));
        EXPECT_EQ(answer.status, 502) << url;
        EXPECT_EQ(answer.body, "{\"error\":{\"message\":\"Vault is inaccessible\"}}\n");
    }
}

TEST_P(VaultEndToEndHttpTest, StalledVaultIsAnsweredWithinTheBound) {
    startVault("\"stall\": true");
    // A 2 s bound against a vault that stalls. At least 1.5 s shows the service waited for the
    // bound, and 45 s is a loose ceiling that still catches an unbounded wait.
    Service service(2s);
    const auto start = std::chrono::steady_clock::now();
    const auto answer = service.post(request(vaultUrl(), R"(["plain"])"));
    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(answer.status, 500);
    EXPECT_GE(elapsed, 1500ms);
    EXPECT_LT(elapsed, 45s);
    const auto errors = errorLines();
    ASSERT_EQ(errors.size(), 2u);
    // rfind from position 0 can only match at the start, so this is a prefix check.
    EXPECT_EQ(errors[0].rfind("Failed to perform transfer: ", 0), 0u) << errors[0];
}

TEST_P(VaultEndToEndHttpTest, FileUrlIsRefused) {
    // Were file:// allowed, libcurl would read this file as the login answer (status 0 -> 401).
    const auto loginFile = std::filesystem::path(work.path()) / "authn/acct/host/app/web 1/authenticate";
    std::filesystem::create_directories(loginFile.parent_path());
    std::ofstream(loginFile) << "file-content";
    Service service;
    const auto answer = service.post(request("file://" + work.str(), R"(["plain"])"));
    // The transfer is refused, giving a 500 instead of the 401 that the file's content would
    // produce.
    EXPECT_EQ(answer.status, 500);
    const auto errors = errorLines();
    ASSERT_EQ(errors.size(), 2u);
    EXPECT_EQ(errors[0].rfind("Failed to perform transfer: ", 0), 0u) << errors[0];
    EXPECT_EQ(errors[1], "Vault Service exception, URL: file://" + work.str());
}

TEST_P(VaultEndToEndHttpTest, TwoRequestsAreServedAtTheSameTime) {
    startVault("\"stall\": true");
    const auto bound = 4s;
    Service service(bound);
    const auto start = std::chrono::steady_clock::now();
    // Both requests run at once against a vault that stalls, and each is held until the 4 s bound.
    auto first = std::async(std::launch::async, [&] { return service.post(request(vaultUrl(), "[]")); });
    auto second = std::async(std::launch::async, [&] { return service.post(request(vaultUrl(), "[]")); });
    EXPECT_EQ(first.get().status, 500);
    EXPECT_EQ(second.get().status, 500);
    // One after the other would take two whole bounds.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2 * bound - 500ms);
    // Two logins reached the vault, one per request.
    EXPECT_EQ(vault_->recordedRequests().size(), 2u);
}

TEST_P(VaultEndToEndHttpTest, UntrustedCertificateIs500) {
    if (std::getenv("VX_TEST_CA_DIR") != nullptr) {
        GTEST_SKIP() << "the test CA is trusted in this namespace";
    }
    // The vault serves HTTPS with a certificate from a CA directory under work, which the system
    // bundle does not contain.
    vault_ = std::make_unique<DevVault>(work.str(), vaultFixture(), work.file("ca"));
    Service service;
    const auto answer = service.post(request(vault_->httpsUrl(), R"(["plain"])"));
    EXPECT_EQ(answer.status, 500);
    EXPECT_TRUE(vault_->recordedRequests().empty()) << "nothing may be sent to an unverified vault";
}

INSTANTIATE_TEST_SUITE_P(Http, VaultEndToEndHttpTest, ::testing::Values("http"));

// Inside run-with-test-ca.sh only: the system bundle path shows $VX_TEST_CA_DIR/bundle.pem, which
// these tests rewrite in place (as the bind mount requires) and put back afterwards.
class VaultEndToEndHttpsTest : public VaultEndToEndTest {
protected:
    // The bundle is saved only for tests that run, so TearDown leaves it alone after a skip.
    void SetUp() override {
        VaultEndToEndTest::SetUp();
        if (!IsSkipped()) {
            original = readText(bundle());
        }
    }
    void TearDown() override {
        if (!original.empty()) {
            // Puts back whatever the test wrote, before the base class checks the logs.
            writeText(bundle(), original);
        }
        VaultEndToEndTest::TearDown();
    }

    static std::string bundle() { return std::string(std::getenv("VX_TEST_CA_DIR")) + "/bundle.pem"; }
    static std::string readText(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
    }
    static void writeText(const std::string& path, const std::string& text) {
        std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    }
    // The bundle as the system has it, without the test CA that make-test-ca.sh appended.
    std::string systemOnly() const {
        const std::string testCa = readText(std::string(std::getenv("VX_TEST_CA_DIR")) + "/ca.pem");
        // rfind takes the last copy of ca.pem, and everything before it is kept as the system
        // part. If ca.pem is not found, the bundle is kept whole.
        const auto at = original.rfind(testCa);
        return at == std::string::npos ? original : original.substr(0, at);
    }

    std::string original;
};

TEST_P(VaultEndToEndHttpsTest, TrustFollowsTheSystemBundleWithoutRestart) {
    startVault();
    // Written before the service starts, so its first exchange already sees a bundle without the
    // test CA.
    writeText(bundle(), systemOnly());
    Service service;
    const auto post = [&] { return service.post(request(vaultUrl(), R"(["plain"])")).status; };
    EXPECT_EQ(post(), 500) << "the test CA is not in the bundle";
    EXPECT_TRUE(vault_->recordedRequests().empty());

    // Every change counts for exchanges that start a second after it.
    writeText(bundle(), original);
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(post(), 200) << "CA added";
    writeText(bundle(), systemOnly());
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(post(), 500) << "CA removed";
    // Only the "CA added" exchange reached the vault, with its login and one read; the refused
    // exchanges sent nothing.
    EXPECT_EQ(vault_->recordedRequests().size(), 2u);

    // A bundle that cannot be loaded fails the exchange with libcurl's own words, as ever.
    writeText(bundle(), "not a certificate\n");
    std::this_thread::sleep_for(1s);
    const auto before = errorLines().size();
    EXPECT_EQ(post(), 500);
    const auto errors = errorLines();
    ASSERT_GT(errors.size(), before);
    // The message names the system bundle path, which the bind mount backs with the rewritten
    // file.
    EXPECT_EQ(errors[before], "Failed to perform transfer: error setting certificate file: /etc/ssl/certs/ca-certificates.crt");
}

// Both I/O threads load, share and verify against the one store at the same time (TSan).
TEST_P(VaultEndToEndHttpsTest, TwoHttpsRequestsAtOnce) {
    startVault();
    Service service;
    const auto body = request(vaultUrl(), R"(["plain","prod/db/password","plain"])");
    auto first = std::async(std::launch::async, [&] { return service.post(body); });
    auto second = std::async(std::launch::async, [&] { return service.post(body); });
    EXPECT_EQ(first.get().status, 200);
    EXPECT_EQ(second.get().status, 200);
    // 8 = two requests × (one login + three reads).
    EXPECT_EQ(vault_->recordedRequests().size(), 8u);
}

INSTANTIATE_TEST_SUITE_P(Https, VaultEndToEndHttpsTest, ::testing::Values("https"));

}  // namespace
