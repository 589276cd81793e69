#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "NotifySocket.h"
#include "RawClient.h"
#include "RequestFigures.h"
#include "ServiceManagerLink.h"
#include "WatchdogSetting.h"
#include "handlers/GetCredentialsHandler.h"
#include "handlers/VaultHost.h"
#include "http_server/HttpServer.h"
#include "http_server/core/IoThreadHold.h"
#include "services/VaultExceptions.h"
#include "support/TempDir.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using vx::rc::HttpServer;
using vx::rc::test::RawClient;
namespace service = vx::rc::vault_accessor::service;
namespace handlers = vx::rc::vault_accessor::handlers;

// --- the watchdog setting and the host, as pure functions ---

TEST(WatchdogSettingTest, ReadsTheVariablesAsTheServiceManagerMeansThem) {
    const pid_t self = 4242;
    struct Case {
        const char* usec;
        const char* pid;
        std::optional<long long> micros;
        bool problem;
    } cases[] = {
        {nullptr, nullptr, std::nullopt, false},  // no watchdog asked for
        {"30000000", nullptr, 30000000, false},   // no PID: meant for whoever reads it
        {"30000000", "4242", 30000000, false},    // our own PID
        {"30000000", "4243", std::nullopt, false},  // another process's: not ours to keep
        {"0", nullptr, std::nullopt, true},
        {"", nullptr, std::nullopt, true},
        {"-5", nullptr, std::nullopt, true},
        {" 5", nullptr, std::nullopt, true},
        {"12abc", nullptr, std::nullopt, true},
        {"18446744073709551615", nullptr, std::nullopt, true},  // systemd's "infinity"
        {"99999999999999999999999", nullptr, std::nullopt, true},
        {"30000000", "zero", std::nullopt, true},
        {"30000000", "0", std::nullopt, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.usec ? c.usec : "(unset)") + " / " + (c.pid ? c.pid : "(unset)"));
        const auto setting = WatchdogSetting::read(c.usec, c.pid, self);
        EXPECT_EQ(setting.interval.has_value(), c.micros.has_value());
        if (c.micros && setting.interval) {
            EXPECT_EQ(setting.interval->count(), *c.micros);
        }
        EXPECT_EQ(!setting.problem.empty(), c.problem) << setting.problem;
    }
}

TEST(VaultHostTest, KeepsOnlyTheHost) {
    const struct {
        const char* url;
        const char* host;
    } cases[] = {
        {"https://vault.example.test", "vault.example.test"},
        {"https://svc:pa55w0rd@vault.example.test:8443/conjur/api?x=1#f", "vault.example.test"},
        {"https://svc@10.1.2.3/", "10.1.2.3"},
        {"https://[::1]:8443/path", "[::1]"},
        {"vault.example.test/conjur", "vault.example.test"},  // libcurl guesses the scheme
        {"http://", ""},
        {"", ""},
        {"https://bad host/", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(handlers::vaultHostOf(c.url), c.host) << c.url;
    }
}

// --- a notification socket of our own, as systemd's ---

class NotifyListener {
public:
    NotifyListener() : path_(dir_.file("notify")) {
        fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path_.c_str(), sizeof address.sun_path - 1);
        if (bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
            ADD_FAILURE() << "bind " << path_ << ": " << std::strerror(errno);
        }
    }
    ~NotifyListener() { close(fd_); }

    const std::string& path() const { return path_; }

    // The next datagram within the wait.
    std::optional<std::string> next(std::chrono::milliseconds wait) {
        pollfd ready{fd_, POLLIN, 0};
        if (poll(&ready, 1, static_cast<int>(wait.count())) != 1) {
            return std::nullopt;
        }
        char buffer[4096];
        const auto got = recv(fd_, buffer, sizeof buffer, 0);
        return got < 0 ? std::nullopt : std::optional<std::string>(std::string(buffer, static_cast<size_t>(got)));
    }

    // Times at which a datagram equal to message arrived within the window; others are dropped.
    std::vector<Clock::time_point> arrivals(const std::string& message, std::chrono::milliseconds window) {
        std::vector<Clock::time_point> times;
        const auto end = Clock::now() + window;
        for (auto now = Clock::now(); now < end; now = Clock::now()) {
            const auto got = next(std::chrono::duration_cast<std::chrono::milliseconds>(end - now));
            if (got && *got == message) {
                times.push_back(Clock::now());
            }
        }
        return times;
    }

    // Drops whatever has arrived.
    void drain() {
        while (next(0ms)) {
        }
    }

private:
    vx::test::TempDir dir_{"vx-notify"};
    std::string path_;
    int fd_ = -1;
};

// A server with one route that answers 200 at once, or after `hold` on its worker.
class LinkedServer {
public:
    LinkedServer(const std::string& socketPath, const char* usec, const char* pid)
        : server_("127.0.0.1", 0, 2, 1024 * 1024),
          link_(std::make_shared<NotifySocket>(socketPath), WatchdogSetting::read(usec, pid, getpid())) {
        link_.attachTo(server_);
        server_.run();
        server_.waitUntilStarted();
    }

    HttpServer& server() { return server_; }

private:
    HttpServer server_;
    ServiceManagerLink link_;
};

TEST(WatchdogPingTest, ArriveAtAboutHalfTheInterval) {
    NotifyListener listener;
    LinkedServer linked(listener.path(), "400000", nullptr);  // 400 ms: a ping every 200 ms
    const auto times = listener.arrivals("WATCHDOG=1", 2500ms);
    ASSERT_GE(times.size(), 4u) << "expected about 12 pings in 2.5 s";
    std::vector<double> gaps;
    for (std::size_t i = 1; i < times.size(); ++i) {
        gaps.push_back(std::chrono::duration<double, std::milli>(times[i] - times[i - 1]).count());
    }
    std::sort(gaps.begin(), gaps.end());
    const double median = gaps[gaps.size() / 2];
    // Half the interval, with room for a loaded machine; never as often as the interval allows
    // nor so rarely that the watchdog would fire.
    EXPECT_GT(median, 120.0);
    EXPECT_LT(median, 400.0);
}

TEST(WatchdogPingTest, NoneWhenTheWatchdogIsAnotherProcess) {
    NotifyListener listener;
    const std::string other = getpid() == 1 ? "2" : "1";
    LinkedServer linked(listener.path(), "400000", other.c_str());
    EXPECT_TRUE(listener.arrivals("WATCHDOG=1", 1500ms).empty());
}

TEST(WatchdogPingTest, StopWhileTheIoThreadsAreHeldAndComeBackAfter) {
    NotifyListener listener;
    LinkedServer linked(listener.path(), "400000", nullptr);
    ASSERT_FALSE(listener.arrivals("WATCHDOG=1", 1000ms).empty());
    {
        const auto hold = linked.server().holdIoThreads();
        ASSERT_TRUE(hold->waitUntilHeld(10s));
        listener.drain();  // a ping sent just before the hold
        EXPECT_TRUE(listener.arrivals("WATCHDOG=1", 1500ms).empty()) << "pings from a stuck event loop";
    }
    EXPECT_FALSE(listener.arrivals("WATCHDOG=1", 3000ms).empty());
}

// --- the status line over the real server and handler ---

// Answers by the first secret id; "slow" waits until released.
class ScriptedVault : public service::IVaultService {
public:
    service::Credentials getCredentials(service::VaultType, const std::string&, const Json::Value&,
                                        const std::vector<std::string>& ids) const override {
        const std::string id = ids.empty() ? "" : ids.front();
        if (id == "missing") {
            throw service::VaultCredentialNotFoundException(id);
        }
        if (id == "down") {
            throw service::VaultInaccessibleException();
        }
        if (id == "broken") {
            throw service::VaultServiceException();
        }
        if (id == "slow") {
            std::unique_lock<std::mutex> lock(mutex_);
            released_.wait_for(lock, 20s, [this] { return release_; });
        }
        service::Credentials credentials;
        const std::string value = id == "big" ? std::string(300 * 1024, 'v') : std::string("value");
        credentials[id].append(value.data(), value.size());
        return credentials;
    }

    void release() {
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            release_ = true;
        }
        released_.notify_all();
    }

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable released_;
    bool release_ = false;
};

constexpr char kVaultUrl[] = "https://svc:pa55w0rd@vault.example.test:8443/conjur/api?x=1";

std::string requestFor(const std::string& id, const std::string& path = "/getCredentials") {
    const std::string body = std::string(R"({"vaultType":"conjur","vaultUrl":")") + kVaultUrl +
                             R"(","vaultAuthentication":{"account":"a","hostId":"h","apiKey":"k"},"vaultCredentials":[")" +
                             id + R"("]})";
    return "POST " + path + " HTTP/1.1\r\nHost: localhost\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\n\r\n" + body;
}

std::string rawPost(const std::string& body) {
    return "POST /getCredentials HTTP/1.1\r\nHost: localhost\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\n\r\n" + body;
}

std::string statusOf(const std::string& response) { return response.substr(0, response.find("\r\n")); }

TEST(StatusLineTest, CountsEveryOutcomeAndNamesOnlyTheVaultsHost) {
    // 1765622527 is 2025-12-13 10:42:07 UTC.
    auto figures = std::make_shared<RequestFigures>([] { return std::time_t{1765622527}; });
    auto vault = std::make_shared<ScriptedVault>();
    // Requests over 64 KiB are refused; an answer over 64 KiB needs the budget, which has
    // room for none of 300 KiB.
    auto budget = std::make_shared<vx::util::MemoryBudget>(128 * 1024);
    HttpServer server("127.0.0.1", 0, 2, 64 * 1024, budget);
    server.reportRequestsTo(figures);
    server.registerMethod(std::make_shared<handlers::GetCredentialsHandler>(vault, nullptr, figures),
                          "getCredentials", "POST");
    server.run();
    server.waitUntilStarted();
    const auto port = server.getListeningPort();
    EXPECT_EQ(figures->line(),
              "200: 0 | 4xx: 0 | 5xx: 0 | no answer: 0 | in flight: 0 | last failure: none");

    const struct {
        std::string request;
        std::string status;  // empty: the connection closes without an answer
    } table[] = {
        {requestFor("ok"), "HTTP/1.1 200 OK"},
        {rawPost("abc"), "HTTP/1.1 400 Bad Request"},
        {requestFor("missing"), "HTTP/1.1 404 Not Found"},
        {rawPost(std::string(100 * 1024, 'x')), "HTTP/1.1 413 Payload Too Large"},
        {requestFor("broken"), "HTTP/1.1 500 Internal Server Error"},
        {requestFor("big"), "HTTP/1.1 503 Service Unavailable"},
        {requestFor("ok", "/elsewhere"), ""},
        {requestFor("down"), "HTTP/1.1 502 Bad Gateway"},
    };
    for (const auto& row : table) {
        RawClient client(port);
        client.send(row.request);
        if (row.status.empty()) {
            EXPECT_TRUE(client.waitForClose(10s));
            EXPECT_EQ(client.received(), "");
        } else {
            EXPECT_EQ(statusOf(client.readResponse(10s)), row.status);
        }
    }
    // The figures are told once the answer is written, which the caller may see first.
    const auto settled = [&figures](const std::string& part) {
        for (auto end = Clock::now() + 10s; Clock::now() < end; std::this_thread::sleep_for(10ms)) {
            if (figures->line().find(part) != std::string::npos) {
                return true;
            }
        }
        return false;
    };
    ASSERT_TRUE(settled("502=1"));
    const std::string afterBadGateway =
        "200: 1 | 4xx: 400=1 404=1 413=1 | 5xx: 500=1 502=1 503=1 | no answer: 1 | in flight: 0 | "
        "last failure: 502 at 2025-12-13 10:42:07 UTC from vault.example.test";
    EXPECT_EQ(figures->line(), afterBadGateway);
    for (const char* secret : {"svc", "pa55w0rd", "8443", "conjur", "api", "x=1"}) {
        EXPECT_EQ(afterBadGateway.find(secret), std::string::npos) << secret;
    }

    {
        // A caller that leaves while its vault is slow: in flight, then gone without an answer.
        RawClient client(port);
        client.send(requestFor("slow"));
        ASSERT_TRUE(settled("in flight: 1"));
    }
    ASSERT_TRUE(settled("no answer: 2"));
    vault->release();
    EXPECT_EQ(figures->line(),
              "200: 1 | 4xx: 400=1 404=1 413=1 | 5xx: 500=1 502=1 503=1 | no answer: 2 | in flight: 0 | "
              "last failure: no answer at 2025-12-13 10:42:07 UTC");
}

TEST(StatusLineTest, GoesOutWhenItChangedAtMostOnceASecond) {
    NotifyListener listener;
    LinkedServer linked(listener.path(), nullptr, nullptr);
    const auto first = listener.next(5s);
    ASSERT_TRUE(first);
    EXPECT_EQ(*first, "STATUS=200: 0 | 4xx: 0 | 5xx: 0 | no answer: 0 | in flight: 0 | last failure: none");
    {
        RawClient client(linked.server().getListeningPort());
        client.send(requestFor("ok", "/nowhere"));
        EXPECT_TRUE(client.waitForClose(10s));
    }
    const auto second = listener.next(5s);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->rfind("STATUS=200: 0 | 4xx: 0 | 5xx: 0 | no answer: 1 | in flight: 0 | last failure: no answer at ", 0),
              0u)
        << *second;
    // Nothing changed since: nothing more is said.
    EXPECT_FALSE(listener.next(2500ms));
}

}  // namespace
