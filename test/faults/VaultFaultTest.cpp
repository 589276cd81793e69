// The vault misbehaving at the byte level: every fault gets its status, within the exchange
// bound where it would otherwise hang, and the service answers other callers meanwhile.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "FakeVault.h"
#include "LocalService.h"
#include "ProcessFigures.h"
#include "clients/ConjurVaultClient.h"
#include "support/RefusingPort.h"

namespace {

using namespace std::chrono_literals;
using vx::test::credentialsRequest;
using vx::test::FakeVault;
using vx::test::LocalService;
using vx::test::VaultConnection;

constexpr char token[] = "dG9rLWZhdWx0";
constexpr char healthyValue[] = "healthy-7f3a";
constexpr char loginPath[] = "/authn/";
constexpr char secretPath[] = "/secrets/";
constexpr char clientHello[] = "client hello";
constexpr char garbage[] = "SSH-2.0-OpenSSH_9.2\r\n\x00\xff\xfe garbage\r\n\r\n";

// Logs in with a token, then hands the first secret read to the fault.
FakeVault::Behaviour onSecretRead(const std::function<void(VaultConnection&)>& fault) {
    return [fault](VaultConnection& connection) {
        const auto target = connection.readRequest();
        if (!target) {
            return;
        }
        if (target->rfind(loginPath, 0) == 0) {
            connection.send("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(sizeof(token) - 1) + "\r\n\r\n" +
                            token);
            return;
        }
        fault(connection);
    };
}

// Holds the exchange until the test has seen the service answer someone else.
std::function<void(VaultConnection&)> afterRelease(std::string bytes, bool reset = false) {
    return [bytes, reset](VaultConnection& connection) {
        if (!connection.waitForRelease()) {
            return;
        }
        connection.send(bytes);
        if (reset) {
            connection.reset();
        }
    };
}

std::string statusAnswer(int status) {
    return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: 0\r\n\r\n";
}

struct FaultCase {
    std::string name;
    FakeVault::Behaviour behaviour;  // empty: nobody listens, the connection is refused
    std::string scheme;
    std::optional<std::string> pendingAt;  // held on a request to this path until released
    std::chrono::seconds bound;           // exchange bound given to the service
    bool endsByBound;                     // only the bound ends it
    int status;
    std::string message;
};

const std::string inaccessible = "Vault is inaccessible";
const std::string internalError = "Internal server error";

std::vector<FaultCase> faultCases() {
    return {
        {"Refuses", {}, "http", std::nullopt, 20s, false, 502, inaccessible},
        {"ResetsMidAnswer",
         onSecretRead(afterRelease("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\npart", true)), "http", secretPath,
         20s, false, 500, internalError},
        {"Stalls", onSecretRead([](VaultConnection& c) { c.pause(10min); }), "http", std::nullopt, 3s, true, 500,
         internalError},
        {"AnswersGarbage",
         [](VaultConnection& c) {
             if (c.readRequest()) {
                 afterRelease(std::string(garbage, sizeof(garbage) - 1))(c);
             }
         },
         "http", loginPath, 20s, false, 500, internalError},
        {"DripsOneByteASecond",
         onSecretRead([](VaultConnection& c) {
             const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 64\r\n\r\n" + std::string(64, 'd');
             for (const char byte : answer) {
                 if (!c.send(std::string(1, byte)) || !c.pause(1s)) {
                     return;
                 }
             }
         }),
         "http", std::nullopt, 3s, true, 500, internalError},
        {"FailsTheTlsHandshake",
         [](VaultConnection& c) {
             if (c.readSome()) {  // the client hello, answered in plain text
                 c.note(clientHello);
                 afterRelease("HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n")(c);
             }
         },
         "https", clientHello, 20s, false, 500, internalError},
        {"Answers500ForASecret", onSecretRead(afterRelease(statusAnswer(500))), "http", secretPath, 20s, false, 500,
         internalError},
        {"Answers503ForASecret", onSecretRead(afterRelease(statusAnswer(503))), "http", secretPath, 20s, false, 500,
         internalError},
        {"Answers502ForASecret", onSecretRead(afterRelease(statusAnswer(502))), "http", secretPath, 20s, false, 502,
         inaccessible},
        {"Answers503ForTheLogin",
         [](VaultConnection& c) {
             if (c.readRequest()) {
                 afterRelease(statusAnswer(503))(c);
             }
         },
         "http", loginPath, 20s, false, 401, "Vault authentication failed"},
    };
}

void PrintTo(const FaultCase& fault, std::ostream* out) { *out << fault.name; }

class VaultFaultTest : public ::testing::TestWithParam<FaultCase> {};

TEST_P(VaultFaultTest, GetsItsStatusWhileOthersAreServed) {
    const auto& fault = GetParam();
    FakeVault healthy([](VaultConnection& c) { FakeVault::answerAll(c, 200, healthyValue); });
    std::unique_ptr<FakeVault> faulty;
    std::unique_ptr<vx::test::RefusingPort> refusing;
    std::string faultyUrl;
    if (fault.behaviour) {
        faulty = std::make_unique<FakeVault>(fault.behaviour);
        faultyUrl = faulty->url(fault.scheme);
    } else {
        refusing = std::make_unique<vx::test::RefusingPort>();
        faultyUrl = "http://127.0.0.1:" + std::to_string(refusing->port());
    }
    LocalService service(fault.bound);

    const auto start = std::chrono::steady_clock::now();
    auto pending = std::async(std::launch::async, [&] { return service.post(credentialsRequest(faultyUrl, R"(["s"])")); });
    if (fault.pendingAt) {
        ASSERT_TRUE(faulty->waitForRequest(*fault.pendingAt, 60s));
    }

    const auto other = service.post(credentialsRequest(healthy.url(), R"(["s"])"));
    EXPECT_EQ(other.status, 200);
    EXPECT_EQ(other.body, std::string("{\"data\":{\"s\":\"") + healthyValue + "\"}}\n");
    if (fault.pendingAt) {
        EXPECT_EQ(pending.wait_for(0s), std::future_status::timeout) << "the faulty request was still pending";
        faulty->release();
    }

    const auto answer = pending.get();
    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(answer.status, fault.status);
    EXPECT_EQ(answer.body, "{\"error\":{\"message\":\"" + fault.message + "\"}}\n");
    if (fault.endsByBound) {
        EXPECT_GE(elapsed, fault.bound - 500ms);
        EXPECT_LT(elapsed, fault.bound + 30s);  // generous: a loaded machine, not a speed check
    }
}

INSTANTIATE_TEST_SUITE_P(Faults, VaultFaultTest, ::testing::ValuesIn(faultCases()),
                         [](const ::testing::TestParamInfo<FaultCase>& param) { return param.param.name; });

}  // namespace

namespace {

// Every secret read answered with size bytes of one kind.
FakeVault::Behaviour secretOfSize(std::size_t size, char byte = 'h') {
    const auto answer = [size, byte](VaultConnection& c) {
        if (!c.send("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(size) + "\r\n\r\n")) {
            return false;
        }
        const std::string block(64 * 1024, byte);
        for (std::size_t sent = 0; sent < size; sent += block.size()) {
            if (!c.send(std::string_view(block).substr(0, std::min(block.size(), size - sent)))) {
                return false;
            }
        }
        return true;
    };
    return onSecretRead([answer](VaultConnection& c) {
        // Every further read on the same connection too.
        while (answer(c) && c.readRequest()) {
        }
    });
}

// Secrets are small; an answer beyond the client's cap is refused as a vault failure at once,
// instead of being copied into ever larger wiped buffers for the whole exchange bound.
TEST(VaultHugeAnswerTest, SecretAtTheCapIsServedAndBeyondItIsRefusedPromptly) {
    constexpr std::size_t cap = vx::rc::vault_accessor::clients::ConjurVaultClient::maxAnswerBytes;
    LocalService service(60s);

    FakeVault atCap(secretOfSize(cap));
    const auto served = service.post(credentialsRequest(atCap.url(), R"(["s"])"));
    EXPECT_EQ(served.status, 200);
    EXPECT_EQ(served.body, "{\"data\":{\"s\":\"" + std::string(cap, 'h') + "\"}}\n");

    FakeVault huge(secretOfSize(std::size_t{50} << 20));
    const auto start = std::chrono::steady_clock::now();
    const auto refused = service.post(credentialsRequest(huge.url(), R"(["s"])"));
    EXPECT_EQ(refused.status, 500);
    EXPECT_EQ(refused.body, "{\"error\":{\"message\":\"Internal server error\"}}\n");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 30s) << "refused long before the 60 s bound";
    // Keeping 50 MB (plus its JSON copies) would show here.
    if (vx::test::kMemoryIsMeaningful) {
        EXPECT_LT(vx::test::peakResidentMiB(), 160);
    }
}

// An answer is paid for once: the share its secret and the secret's JSON text were paid with
// goes with the answer at hand-over. Room for one request's secrets is then room for its
// answer as well, however the threads meet, instead of a 503 when the answer is paid again
// before the secrets that paid for it are gone.
TEST(VaultHugeAnswerTest, AnAnswerIsPaidForOnceAtHandOver) {
    constexpr std::size_t value = std::size_t{2} << 20;
    LocalService service(60s);
    FakeVault large(secretOfSize(value));
    auto& budget = service.budget();
    const auto held = budget.tryReserve(budget.capacity() - 2 * value - (std::size_t{1} << 20));
    int served = 0;
    constexpr int kTries = 8;
    for (int i = 0; i < kTries; ++i) {
        // The room is for one request: the one before lets its share go as its work ends,
        // which may be just after its caller has the answer.
        for (int polls = 0; polls < 500 && budget.inUse() != held.bytes(); ++polls) {
            std::this_thread::sleep_for(10ms);
        }
        served += service.post(credentialsRequest(large.url(), R"(["s"])")).status == 200 ? 1 : 0;
    }
    EXPECT_EQ(served, kTries);
}

// The answer a request's values become is bounded too: twenty values that would grow
// six-fold as JSON text (control bytes) or add up past the bound end the request with a
// clear failure while little is held, and the service goes on serving.
TEST(VaultHugeAnswerTest, ManyLargeValuesEndTheRequestWithinItsBound) {
    constexpr std::size_t value = 4 << 20;
    const struct {
        const char* name;
        char byte;
    } cases[] = {{"control bytes", '\x01'}, {"plain bytes", 'h'}};
    LocalService service(60s);
    FakeVault healthy([](VaultConnection& c) { FakeVault::answerAll(c, 200, healthyValue); });
    std::string ids = "[\"s0\"";
    for (int i = 1; i < 20; ++i) {
        ids += ",\"s" + std::to_string(i) + "\"";
    }
    ids += "]";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeVault large(secretOfSize(value, c.byte));
        const auto start = std::chrono::steady_clock::now();
        const auto refused = service.post(credentialsRequest(large.url(), ids));
        EXPECT_EQ(refused.status, 500);
        EXPECT_EQ(refused.body, "{\"error\":{\"message\":\"Internal server error\"}}\n");
        EXPECT_LT(std::chrono::steady_clock::now() - start, 30s) << "refused long before the 60 s bound";

        const auto other = service.post(credentialsRequest(healthy.url(), R"(["s"])"));
        EXPECT_EQ(other.status, 200);
        EXPECT_EQ(other.body, std::string("{\"data\":{\"s\":\"") + healthyValue + "\"}}\n");
    }
    EXPECT_EQ(service.budget().inUse(), 0u) << "nothing of the refused requests is held";
    // Twenty such values, their JSON text and its copies would take over a gigabyte.
    if (vx::test::kMemoryIsMeaningful) {
        EXPECT_LT(vx::test::peakResidentMiB(), 128);
    }
}

}  // namespace

namespace {

constexpr char stalledMarker[] = "stalled";

struct StallCase {
    std::string name;
    FakeVault::Behaviour behaviour;
    int status;
    std::string message;
};

// Holds the exchange until the vault stops; the bound ends it on the service's side.
void stall(VaultConnection& c) {
    c.note(stalledMarker);
    c.pause(10min);
}

std::vector<StallCase> stallCases() {
    return {
        {"AcceptsAndNeverAnswers",
         [](VaultConnection& c) {
             if (c.readSome()) {
                 stall(c);
             }
         },
         500, internalError},
        {"AnswersTheLoginThenStallsARead", onSecretRead(stall), 500, internalError},
    };
}

void PrintTo(const StallCase& stalled, std::ostream* out) { *out << stalled.name; }

class StalledVaultTest : public ::testing::TestWithParam<StallCase> {};

// Requests waiting on a vault wait side by side: none holds up another caller, and each
// gets its own answer when its bound ends.
TEST_P(StalledVaultTest, ManyStalledRequestsHoldUpNoOtherCaller) {
    constexpr std::size_t kStalled = 64;
    constexpr auto kBound = 3s;
    FakeVault healthy([](VaultConnection& c) { FakeVault::answerAll(c, 200, healthyValue); });
    FakeVault stalled(GetParam().behaviour);
    LocalService service(kBound);

    const auto start = std::chrono::steady_clock::now();
    std::vector<std::future<vx::test::Answer>> waiting;
    for (std::size_t i = 0; i < kStalled; ++i) {
        waiting.push_back(std::async(std::launch::async, [&] {
            return service.post(credentialsRequest(stalled.url(), R"(["s"])"));
        }));
    }
    ASSERT_TRUE(stalled.waitForRequests(stalledMarker, kStalled, 60s)) << "not every request reached the vault";

    const auto before = std::chrono::steady_clock::now();
    const auto other = service.post(credentialsRequest(healthy.url(), R"(["s"])"));
    EXPECT_LT(std::chrono::steady_clock::now() - before, 1s) << "the healthy request waited behind the stalled ones";
    EXPECT_EQ(other.status, 200);

    for (auto& request : waiting) {
        const auto answer = request.get();
        EXPECT_EQ(answer.status, GetParam().status);
        EXPECT_EQ(answer.body, "{\"error\":{\"message\":\"" + GetParam().message + "\"}}\n");
    }
    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_GE(elapsed, kBound - 500ms);
    EXPECT_LT(elapsed, kBound + 30s) << "the stalled requests ended one after another";
}

INSTANTIATE_TEST_SUITE_P(Stalls, StalledVaultTest, ::testing::ValuesIn(stallCases()),
                         [](const ::testing::TestParamInfo<StallCase>& param) { return param.param.name; });

// Stopping the server does not wait for the vaults: the work in flight is told to stop and
// its callers lose their connections.
TEST(StalledVaultStopTest, StopWithRequestsInFlightReturnsPromptly) {
    constexpr std::size_t kStalled = 16;
    FakeVault stalled(onSecretRead(stall));
    auto service = std::make_unique<LocalService>(60s);
    std::vector<std::future<vx::test::Answer>> waiting;
    for (std::size_t i = 0; i < kStalled; ++i) {
        waiting.push_back(std::async(std::launch::async, [&] {
            return service->post(credentialsRequest(stalled.url(), R"(["s"])"));
        }));
    }
    ASSERT_TRUE(stalled.waitForRequests(stalledMarker, kStalled, 60s));

    const auto start = std::chrono::steady_clock::now();
    service.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s) << "stop waited for the vault exchanges";
    for (auto& request : waiting) {
        EXPECT_EQ(request.get().status, 0);
    }
}

}  // namespace
