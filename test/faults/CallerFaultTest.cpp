// Callers misbehaving on raw sockets: half requests, short bodies, hang-ups and a crowd of idle
// connections must neither crash the service nor keep it from answering a proper request.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "FakeVault.h"
#include "LocalService.h"
#include "support/SilentNameServer.h"
#include "vault/LogCapture.h"

namespace {

using namespace std::chrono_literals;
using vx::test::Caller;
using vx::test::credentialsRequest;
using vx::test::FakeVault;
using vx::test::LocalService;
using vx::test::VaultConnection;

constexpr char value[] = "caller-test-4e1b";

class CallerFaultTest : public ::testing::Test {
protected:
    void expectServes() {
        const auto answer = service.post(credentialsRequest(vault.url(), R"(["s"])"));
        EXPECT_EQ(answer.status, 200);
        EXPECT_EQ(answer.body, std::string("{\"data\":{\"s\":\"") + value + "\"}}\n");
    }

    FakeVault vault{[](VaultConnection& c) { FakeVault::answerAll(c, 200, value); }};
    LocalService service{20s};
};

TEST_F(CallerFaultTest, HalfSentRequestLineIsDroppedAfterTheHeaderTimeout) {
    const auto start = std::chrono::steady_clock::now();
    Caller silent(service.port());
    silent.send("POST /getCreden");
    expectServes();
    EXPECT_TRUE(silent.waitForClose(60s));
    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_GE(elapsed, 4s);
    EXPECT_LT(elapsed, 60s);
    expectServes();
}

TEST_F(CallerFaultTest, BodyShorterThanItsLengthHoldsNothingElse) {
    Caller shortBody(service.port());
    const auto body = credentialsRequest(vault.url(), R"(["s"])");
    shortBody.send(Caller::post(body).substr(0, Caller::post(body).size() - 10));
    expectServes();
    // Its end arrives before the promised length: dropped without an answer.
    shortBody.finishSending();
    EXPECT_TRUE(shortBody.waitForClose(60s));
    EXPECT_EQ(shortBody.readAnswer(1s).status, 0);
    expectServes();
}

// Nobody waits for the answer any more: the vault exchange is given up at once instead of
// holding a connection, a thread and a vault socket for its whole bound.
TEST_F(CallerFaultTest, CallerGoneStopsTheVaultExchange) {
    FakeVault held([](VaultConnection& c) {
        if (c.readRequest() && !c.readSome()) {
            c.note("dropped");
        }
    });
    {
        Caller impatient(service.port());
        impatient.send(Caller::post(credentialsRequest(held.url(), R"(["s"])")));
        ASSERT_TRUE(held.waitForRequest("/authn/", 60s));
    }
    const auto left = std::chrono::steady_clock::now();
    ASSERT_TRUE(held.waitForRequest("dropped", 60s)) << "the exchange went on without its caller";
    EXPECT_LT(std::chrono::steady_clock::now() - left, 5s);
    expectServes();
    expectServes();
}

// A caller that leaves, and stopping the server, end a request whose vault name is being
// looked up within about a second, even when the name server never answers: the look-up is
// left to end by itself instead of being waited for.
TEST(UnansweredLookupTest, CallerLeavingAndStopEndTheRequestPromptly) {
    using Clock = std::chrono::steady_clock;
    constexpr auto kResolverTimeout = 8s;
    const auto millis = [](Clock::duration elapsed) {
        return std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
    };
    const auto run = vx::test::runWithSilentNameServer(kResolverTimeout, [&](vx::test::SilentNameServer& dns) {
        const std::string request =
            Caller::post(credentialsRequest("https://vault.unanswered.test", R"(["s"])"));
        const vx::test::LogCapture log;
        std::optional<LocalService> service(std::in_place, 60s);
        std::ostringstream figures;
        {
            Caller leaving(service->port());
            leaving.send(request);
            if (!dns.awaitQuery(10s)) {
                return std::string("no look-up");
            }
        }
        const auto left = Clock::now();
        while (Clock::now() - left < 30s && log.allText().find("Failed to perform transfer") == std::string::npos) {
            std::this_thread::sleep_for(10ms);
        }
        figures << millis(Clock::now() - left) << ' ';
        dns.dropQueries();
        Caller staying(service->port());
        staying.send(request);
        if (!dns.awaitQuery(10s)) {
            return std::string("no second look-up");
        }
        const auto stopping = Clock::now();
        service.reset();
        figures << millis(Clock::now() - stopping);
        return figures.str();
    });
    if (run.namespacesDenied) {
        GTEST_SKIP() << "unshare(CLONE_NEWNET | CLONE_NEWNS) is not permitted here (run as root)";
    }
    ASSERT_EQ(run.setupError, "");
    ASSERT_FALSE(run.timedOut);
    std::istringstream figures(run.output);
    long freedMs = -1;
    long stopMs = -1;
    ASSERT_TRUE(figures >> freedMs >> stopMs) << run.output;
    RecordProperty("freed_ms", static_cast<int>(freedMs));
    RecordProperty("stop_ms", static_cast<int>(stopMs));
    EXPECT_LT(freedMs, 2000) << "the request of a caller who left waited for its look-up";
    EXPECT_LT(stopMs, 2000) << "stop waited for a look-up";
}

// Lifts the descriptor limit as far as allowed; the count of idle connections follows it.
std::size_t idleConnectionCount() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, 4096);
        setrlimit(RLIMIT_NOFILE, &limit);
        getrlimit(RLIMIT_NOFILE, &limit);
    }
    // Both ends live in this process, and the service needs some to spare.
    const auto affordable = limit.rlim_cur > 256 ? (limit.rlim_cur - 256) / 2 : 0;
    return std::min<std::size_t>(1000, affordable);
}

TEST_F(CallerFaultTest, ThousandIdleConnectionsLeaveTheServiceAnswering) {
    const auto count = idleConnectionCount();
    ASSERT_GE(count, 100u) << "descriptor limit too low for this test";
    std::vector<std::unique_ptr<Caller>> idle;
    for (std::size_t i = 0; i < count; ++i) {
        idle.push_back(std::make_unique<Caller>(service.port()));
        ASSERT_TRUE(idle.back()->connected()) << "connection " << i;
    }
    expectServes();
    // Each is dropped by the header timeout, so idle callers cost nothing for long.
    for (auto& caller : idle) {
        ASSERT_TRUE(caller->waitForClose(60s));
    }
    expectServes();
}

}  // namespace
