#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <future>
#include <limits>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <curl/curl.h>

#include "RawClient.h"
#include "http_server/HttpServer.h"
#include "http_server/ServerException.h"
#include "http_server/core/BodyAdmission.h"
#include "http_server/core/Request.h"
#include "http_server/core/Response.h"
#include "http_server/core/ServerCore.h"
#include "vx/util/MemoryBudget.h"
#include "vx/util/RequestStop.h"

namespace vx::rc {
namespace {

using test::RawClient;
using Headers = std::vector<std::pair<std::string, std::string>>;
using namespace std::chrono_literals;

constexpr auto kNoLimit = std::numeric_limits<std::size_t>::max();

class TestResponse : public IHttpResponse {
public:
    TestResponse(int32_t status, std::string body, Headers headers = {})
        : status_(status), body_(std::move(body)), headers_(std::move(headers)) {}
    int32_t getStatusCode() const override { return status_; }
    const std::string& getBody() const override { return body_; }
    const Headers& getHeaders() const override { return headers_; }

private:
    int32_t status_;
    std::string body_;
    Headers headers_;
};

// A handler made of a lambda.
class LambdaMethod : public HttpServerMethod {
public:
    using Body = std::function<void(const IHttpRequest&, ResponseCallback)>;
    explicit LambdaMethod(Body body) : body_(std::move(body)) {}
    void execute(const IHttpRequest& request, ResponseCallback callback) override {
        body_(request, std::move(callback));
    }

private:
    Body body_;
};

// What a handler saw, copied while the request was alive.
struct SeenRequest {
    std::string method, body, secondBody, query, wholeMatch;
    Headers headers;
};

std::string post(const std::string& target, const std::string& body, const std::string& extra = "") {
    return "POST " + target + " HTTP/1.1\r\nHost: localhost\r\n" + extra +
           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::string okWith(const std::string& body) {
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

class HttpServerTest : public ::testing::Test {
protected:
    void startServer(std::size_t maxRequestSize = kNoLimit) {
        server_ = std::make_unique<HttpServer>("127.0.0.1", 0, 2, maxRequestSize, budget_);
        if (scrubber_ != nullptr) {
            server_->scrubReleasedBytesWith(scrubber_);
        }
        // Echoes the body and remembers what the handler saw.
        route("echo", "POST", [this](const IHttpRequest& request, HttpServerMethod::ResponseCallback callback) {
            ++calls_;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                seen_ = SeenRequest{request.getMethod(), request.getBody(), request.getBody(),
                                    request.getQueryString(), request.getPathMatch()[0].str(), request.getHeaders()};
            }
            callback(TestResponse(200, request.getBody()));
        });
        for (auto& [name, body] : extraRoutes_) {
            route(name, "POST", body);
        }
        server_->run();
        server_->waitUntilStarted();
        port_ = server_->getListeningPort();
        ASSERT_NE(port_, 0);
    }

    // A budget of four maximum bodies and a route "large" that answers 200 KiB; returns that answer.
    std::string serveLargeAnswers(std::size_t maxRequestSize) {
        budget_ = std::make_shared<vx::util::MemoryBudget>(4 * maxRequestSize);
        std::string large(200 * 1024, 'a');
        extraRoutes_.emplace_back("large", [large](const IHttpRequest&, HttpServerMethod::ResponseCallback callback) {
            callback(TestResponse(200, large));
        });
        startServer(maxRequestSize);
        return large;
    }

    void route(const std::string& name, const std::string& method, LambdaMethod::Body body) {
        server_->registerMethod(std::make_shared<LambdaMethod>(std::move(body)), name, method);
    }

    SeenRequest seen() {
        std::lock_guard<std::mutex> lock(mutex_);
        return seen_;
    }

    std::vector<std::pair<std::string, LambdaMethod::Body>> extraRoutes_;
    // Null: the server's own budget of four maximum requests.
    std::shared_ptr<vx::util::MemoryBudget> budget_;
    core::ByteScrubber scrubber_ = nullptr;
    std::unique_ptr<HttpServer> server_;
    uint16_t port_ = 0;
    std::mutex mutex_;
    SeenRequest seen_;
    std::atomic<int> calls_{0};
};

TEST_F(HttpServerTest, RoutesOnlyTheExactPathAndMethod) {
    startServer();
    {
        RawClient client(port_);
        client.send(post("/echo", "hi"));
        EXPECT_EQ(client.readResponse(), okWith("hi"));
    }
    const std::string misses[] = {
        "GET /echo HTTP/1.1\r\nHost: x\r\n\r\n",
        post("/echo/", "hi"),
        post("/Echo", "hi"),
        post("/other", "hi"),
        "PUT /echo HTTP/1.1\r\nContent-Length: 0\r\n\r\n",
    };
    for (const auto& request : misses) {
        SCOPED_TRACE(request);
        RawClient client(port_);
        client.send(request);
        EXPECT_TRUE(client.waitForClose());
        EXPECT_EQ(client.received(), "");
    }
}

TEST_F(HttpServerTest, HandlerSeesQueryStringBodyAndHeaders) {
    startServer();
    RawClient client(port_);
    client.send(post("/echo?a=b%20c", "payload", "X-Twice: one\r\nX-Twice: two\r\n"));
    ASSERT_EQ(client.readResponse(), okWith("payload"));
    const auto request = seen();
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.query, "a=b%20c");
    EXPECT_EQ(request.wholeMatch, "/echo");
    EXPECT_EQ(request.body, "payload");
    EXPECT_EQ(request.secondBody, request.body);
    const Headers expected = {
        {"Host", "localhost"}, {"X-Twice", "one"}, {"X-Twice", "two"}, {"Content-Length", "7"}};
    EXPECT_EQ(request.headers, expected);

    // No "?" and no header fields at all.
    client.send("POST /echo HTTP/1.1\r\n\r\n");
    ASSERT_EQ(client.readResponse(), okWith(""));
    EXPECT_EQ(seen().query, "");
    EXPECT_TRUE(seen().headers.empty());
}

TEST_F(HttpServerTest, WritesTheExactResponseBytes) {
    extraRoutes_.emplace_back("json", [](const IHttpRequest&, HttpServerMethod::ResponseCallback callback) {
        callback(TestResponse(200, "0123456789", {{"Content-Type", "application/json"}}));
    });
    extraRoutes_.emplace_back("sized", [](const IHttpRequest&, HttpServerMethod::ResponseCallback callback) {
        callback(TestResponse(200, "abc", {{"content-length", "3"}, {"X-A", "1"}}));
    });
    startServer();
    RawClient client(port_);
    client.send(post("/json", ""));
    EXPECT_EQ(client.readResponse(),
              "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 10\r\n\r\n0123456789");
    client.send(post("/sized", ""));
    EXPECT_EQ(client.readResponse(), "HTTP/1.1 200 OK\r\ncontent-length: 3\r\nX-A: 1\r\n\r\nabc");
}

// What the owner's scrubber was handed, in order; it zeroes them as the service's does.
struct Scrubbed {
    static void record(void* bytes, std::size_t count) noexcept {
        std::lock_guard<std::mutex> lock(mutex);
        text.append(static_cast<const char*>(bytes), count);
        std::fill_n(static_cast<char*>(bytes), count, '\0');
    }
    static std::string seen() {
        std::lock_guard<std::mutex> lock(mutex);
        return text;
    }
    static inline std::mutex mutex;
    static inline std::string text;
};

TEST_F(HttpServerTest, HandsReadAndWrittenBytesToTheOwnersScrubber) {
    scrubber_ = &Scrubbed::record;
    startServer();
    RawClient client(port_);
    const std::string request = post("/echo", "api-key");
    client.send(request);
    const std::string answer = client.readResponse();
    ASSERT_EQ(answer, okWith("api-key"));
    // The answer's bytes go once written, while the connection stays open.
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (Scrubbed::seen().find(answer) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_NE(Scrubbed::seen().find(request), std::string::npos) << "the request as read";
    EXPECT_NE(Scrubbed::seen().find(answer), std::string::npos) << "the answer as written";
}

TEST_F(HttpServerTest, KeepAliveFollowsVersionAndConnectionField) {
    startServer();
    struct Case {
        std::string request;
        bool staysOpen;
    };
    const Case cases[] = {
        {"POST /echo HTTP/1.1\r\nContent-Length: 1\r\n\r\na", true},
        {"POST /echo HTTP/1.1\r\nConnection: close\r\nContent-Length: 1\r\n\r\na", false},
        {"POST /echo HTTP/1.0\r\nContent-Length: 1\r\n\r\na", false},
        {"POST /echo HTTP/1.0\r\nConnection: Keep-Alive\r\nContent-Length: 1\r\n\r\na", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request);
        RawClient client(port_);
        client.send(c.request);
        EXPECT_EQ(client.readResponse(), okWith("a"));
        if (c.staysOpen) {
            // A second request on the same connection is served too.
            client.send(post("/echo", "second"));
            EXPECT_EQ(client.readResponse(), okWith("second"));
        } else {
            EXPECT_TRUE(client.waitForClose());
            EXPECT_EQ(client.received(), "");
        }
    }
}

TEST_F(HttpServerTest, AcceptsLargeBodiesAndHeaderBlocks) {
    startServer();
    RawClient client(port_);
    std::string body(6 * 1024 * 1024, 'x');
    for (std::size_t i = 0; i < body.size(); i += 4093) {
        body[i] = static_cast<char>('a' + i % 26);
    }
    client.send(post("/echo", body));
    EXPECT_EQ(client.readResponse(), okWith(body));
    EXPECT_EQ(seen().body, body);

    // A header block well over the parser's usual 8 KiB limit.
    std::string fields;
    for (int i = 0; i < 16; ++i) {
        fields += "X-Big-" + std::to_string(i) + ": " + std::string(4096, 'h') + "\r\n";
    }
    client.send(post("/echo", "h", fields));
    EXPECT_EQ(client.readResponse(), okWith("h"));
}

std::string chunked(const std::string& target, std::size_t chunks, std::size_t chunkSize) {
    std::string out = "POST " + target + " HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n";
    char size[32];
    std::snprintf(size, sizeof size, "%zx\r\n", chunkSize);
    for (std::size_t i = 0; i < chunks; ++i) {
        out.append(size).append(chunkSize, 'c').append("\r\n");
    }
    return out + "0\r\n\r\n";
}

TEST_F(HttpServerTest, FiniteMaximumRefusesLargerRequestsAndKeepsServing) {
    constexpr std::size_t kMax = 1024 * 1024;
    startServer(kMax);
    struct Case {
        std::string name, request;
    };
    const Case refused[] = {
        // Answered from the declared length, before the body.
        {"declared", "POST /echo HTTP/1.1\r\nContent-Length: 1073741824\r\n\r\n" + std::string(256 * 1024, 'b')},
        {"chunked past the maximum", chunked("/echo", 17, 64 * 1024)},
        {"header block", post("/echo", "h", "X-Big: " + std::string(40 * 1024, 'h') + "\r\n")},
        // Chunk lines the parser keeps waiting on: their bytes must not pile up unbounded.
        {"endless chunk extension", "POST /echo HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n1;" +
                                        std::string(256 * 1024, 'x')},
        {"endless trailer", "POST /echo HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n1\r\na\r\n0\r\nX-T: " +
                                std::string(256 * 1024, 't')},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.name);
        RawClient client(port_);
        client.send(c.request);
        EXPECT_EQ(client.readResponse(), "HTTP/1.1 413 Payload Too Large\r\nContent-Length: 0\r\n\r\n");
        EXPECT_TRUE(client.waitForClose());
        EXPECT_EQ(client.received(), "");
    }
    EXPECT_EQ(calls_, 0) << "a refused request reached the handler";

    // Up to the maximum, declared or chunked, bodies large enough to hold part of the
    // request memory budget are read as always.
    RawClient client(port_);
    const std::string largest(kMax, 'm');
    client.send(post("/echo", largest));
    EXPECT_EQ(client.readResponse(), okWith(largest));
    client.send(chunked("/echo", 16, 64 * 1024));
    EXPECT_EQ(client.readResponse(), okWith(std::string(kMax, 'c')));
    client.send(post("/echo", "small"));
    EXPECT_EQ(client.readResponse(), okWith("small"));
}

TEST_F(HttpServerTest, DropsAnIdleClientAfterTheHeaderTimeout) {
    startServer();
    RawClient client(port_);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(client.waitForClose(40s));
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_GE(waited, 4s);
    EXPECT_EQ(client.received(), "");
}

TEST_F(HttpServerTest, RunsTwoSlowHandlersAtTheSameTime) {
    std::mutex mutex;
    std::condition_variable bothInside;
    int inside = 0;
    std::atomic<int> sawBoth{0};
    extraRoutes_.emplace_back("slow", [&](const IHttpRequest&, HttpServerMethod::ResponseCallback callback) {
        // Blocks this I/O thread until the other request is in its handler as well.
        std::unique_lock<std::mutex> lock(mutex);
        ++inside;
        bothInside.notify_all();
        if (bothInside.wait_for(lock, 30s, [&] { return inside >= 2; })) {
            ++sawBoth;
        }
        lock.unlock();
        callback(TestResponse(200, "slow"));
    });
    startServer();
    RawClient first(port_);
    RawClient second(port_);
    first.send(post("/slow", ""));
    second.send(post("/slow", ""));
    EXPECT_EQ(first.readResponse(60s), okWith("slow"));
    EXPECT_EQ(second.readResponse(60s), okWith("slow"));
    EXPECT_EQ(sawBoth, 2);
}

TEST_F(HttpServerTest, ExceptionsBecomeBareStatusAnswers) {
    extraRoutes_.emplace_back("missing", [](const IHttpRequest&, HttpServerMethod::ResponseCallback) {
        throw ServerException(404, "no such thing");
    });
    extraRoutes_.emplace_back("failing", [](const IHttpRequest&, HttpServerMethod::ResponseCallback) {
        throw ServerException(500);
    });
    extraRoutes_.emplace_back("throwing", [](const IHttpRequest&, HttpServerMethod::ResponseCallback) {
        throw std::runtime_error("handler bug");
    });
    extraRoutes_.emplace_back("throwingAnything", [](const IHttpRequest&, HttpServerMethod::ResponseCallback) {
        throw 42;
    });
    startServer();
    RawClient client(port_);
    client.send(post("/missing", ""));
    EXPECT_EQ(client.readResponse(), "HTTP/1.1 404 Not Found\r\nContent-Length: 13\r\n\r\nno such thing");
    client.send(post("/failing", ""));
    EXPECT_EQ(client.readResponse(), "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\n\r\n");
    // Anything else a handler lets escape: a plain 500, and the connection goes on.
    const std::string internalError = "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 21\r\n\r\nInternal Server Error";
    client.send(post("/throwing", ""));
    EXPECT_EQ(client.readResponse(), internalError);
    client.send(post("/throwingAnything", ""));
    EXPECT_EQ(client.readResponse(), internalError);
}

TEST_F(HttpServerTest, UnansweredRequestsCloseTheConnectionAndServingGoesOn) {
    extraRoutes_.emplace_back("silent", [](const IHttpRequest&, HttpServerMethod::ResponseCallback) {});
    startServer();
    const std::string requests[] = {
        post("/silent", ""),
        "GARBAGE\r\n\r\n",
        "POST /echo HTTP/1.1\r\nContent-Length: nope\r\n\r\n",
        // One field larger than the parser's field store can hold.
        post("/echo", "", "X-Huge: " + std::string(70 * 1024, 'h') + "\r\n"),
    };
    for (const auto& request : requests) {
        SCOPED_TRACE(request);
        RawClient client(port_);
        client.send(request);
        EXPECT_TRUE(client.waitForClose());
        EXPECT_EQ(client.received(), "");
    }
    RawClient client(port_);
    client.send(post("/echo", "still here"));
    EXPECT_EQ(client.readResponse(), okWith("still here"));
}

TEST_F(HttpServerTest, CallbackAfterTheServerIsGoneDoesNothing) {
    std::mutex mutex;
    std::condition_variable kept;
    HttpServerMethod::ResponseCallback later;
    extraRoutes_.emplace_back("later", [&](const IHttpRequest&, HttpServerMethod::ResponseCallback callback) {
        std::lock_guard<std::mutex> lock(mutex);
        later = std::move(callback);
        kept.notify_all();
    });
    startServer();
    RawClient client(port_);
    client.send(post("/later", ""));
    {
        std::unique_lock<std::mutex> lock(mutex);
        ASSERT_TRUE(kept.wait_for(lock, 30s, [&] { return static_cast<bool>(later); }));
    }
    server_.reset();
    EXPECT_TRUE(client.waitForClose());
    later(TestResponse(200, "too late"));
    later = nullptr;
    EXPECT_EQ(client.received(), "");
}

std::string chunkedHead(const std::string& target, const std::string& extra = "") {
    return "POST " + target + " HTTP/1.1\r\n" + extra + "Transfer-Encoding: chunked\r\n\r\n";
}

std::string chunk(const std::string& bytes) {
    char size[32];
    std::snprintf(size, sizeof size, "%zx\r\n", bytes.size());
    return size + bytes + "\r\n";
}

// On the core, which shows the buffer a body arrived in and the budget it held meanwhile.
TEST(ServerCoreBodyTest, ChunkedBodiesHoldAboutWhatTheySent) {
    constexpr std::size_t kMax = 8 * 1024 * 1024;
    auto budget = std::make_shared<vx::util::MemoryBudget>(4 * kMax);
    core::ServerSettings settings{"127.0.0.1", 0, 2, kMax};
    settings.sharedBudget = budget;
    auto server = std::make_shared<core::ServerCore>(settings);
    server->resources().add("^/capacity$", "POST",
                            [budget](const std::shared_ptr<core::Response>& response,
                                     const std::shared_ptr<core::Request>& request) {
                                response->write(200,
                                                std::to_string(request->content.capacity()) + " " +
                                                    std::to_string(budget->inUse()),
                                                {});
                            });
    std::promise<uint16_t> started;
    auto port = started.get_future();
    std::thread serving([&] { server->start([&started](unsigned short p) { started.set_value(p); }); });
    RawClient client(port.get());
    struct Case {
        const char* name;
        std::size_t bodySize, most;
    };
    const Case cases[] = {
        {"tiny", 22, 4096},
        {"a little over the size read without the budget", 70 * 1024, 128 * 1024},
        {"3 MiB", 3 * 1024 * 1024, 4 * 1024 * 1024},
        {"4 MiB and a byte", 4 * 1024 * 1024 + 1, 8 * 1024 * 1024},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string chunks = chunkedHead("/capacity");
        for (std::size_t sent = 0; sent < c.bodySize; sent += 16 * 1024) {
            chunks += chunk(std::string(std::min<std::size_t>(16 * 1024, c.bodySize - sent), 'c'));
        }
        client.send(chunks);
        std::this_thread::sleep_for(200ms);
        EXPECT_LE(budget->inUse(), c.most) << "held while the body was open";
        client.send("0\r\n\r\n");
        const auto answer = client.readResponse();
        const auto figures = answer.substr(answer.find("\r\n\r\n") + 4);
        const auto capacity = std::stoul("0" + figures);
        const auto paid = std::stoul("0" + figures.substr(figures.find(' ') + 1));
        EXPECT_GE(capacity, c.bodySize);
        EXPECT_LE(capacity, c.most);
        if (c.bodySize > core::kSmallBodySize) {
            EXPECT_GE(paid, capacity) << "the block a body holds is paid for, not only its length";
        }
    }
    server->stop();
    serving.join();
}

// A large answer is paid from the budget while it waits to be taken, like a large body; with
// no room for it now the caller gets a bare 503 rather than memory held beyond the budget.
TEST_F(HttpServerTest, LargeAnswersArePaidFromTheBudget) {
    constexpr std::size_t kMax = 1024 * 1024;
    const std::string large = serveLargeAnswers(kMax);
    {
        const auto held = budget_->tryReserve(budget_->capacity());
        RawClient client(port_);
        client.send(post("/large", "x"));
        EXPECT_EQ(client.readResponse(), "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\n\r\n");
    }
    RawClient client(port_);
    client.send(post("/large", "x"));
    EXPECT_EQ(client.readResponse(), okWith(large));
    for (int polls = 0; polls < 100 && budget_->inUse() != 0; ++polls) {
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(budget_->inUse(), 0u) << "the answer's share is given back";
}

// A body waiting for the budget does not make answers that fit in the room spare meanwhile
// into refusals; the body still gets its turn once room is given back.
TEST_F(HttpServerTest, LargeAnswersAreNotRefusedWhileABodyWaitsWithRoomToSpare) {
    constexpr std::size_t kMax = 1024 * 1024;
    const std::string large = serveLargeAnswers(kMax);
    auto held = budget_->tryReserve(3 * kMax + kMax / 2);  // half a maximum body spare
    const std::string body(kMax, 'w');
    RawClient waiting(port_);
    waiting.send("POST /echo HTTP/1.1\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n");
    for (int polls = 0; polls < 200 && budget_->waiting() == 0; ++polls) {
        std::this_thread::sleep_for(10ms);
    }
    ASSERT_EQ(budget_->waiting(), 1u);
    for (int i = 0; i < 2; ++i) {
        RawClient client(port_);
        client.send(post("/large", "x"));
        EXPECT_EQ(client.readResponse(), okWith(large)) << "answer " << i;
    }
    held = {};
    waiting.send(body);
    EXPECT_EQ(waiting.readResponse(), okWith(body));
}

// Eight chunked bodies that fill the budget with their shares and then all need more: none can
// wait holding its share, or each would wait for the others forever.
TEST_F(HttpServerTest, ChunkedBodiesThatAllGrowAtOnceAllFinish) {
    constexpr std::size_t kMax = 1024 * 1024;  // budget: 4 MiB
    // Answers the size alone: the bodies, not their answers, are what fills the budget here.
    extraRoutes_.emplace_back("size", [](const IHttpRequest& request, HttpServerMethod::ResponseCallback callback) {
        callback(TestResponse(200, std::to_string(request.getBody().size())));
    });
    startServer(kMax);
    const std::string half(400 * 1024, 'h');
    std::vector<std::unique_ptr<RawClient>> clients;
    for (int i = 0; i < 8; ++i) {
        clients.push_back(std::make_unique<RawClient>(port_));
        clients.back()->send(chunkedHead("/size") + chunk(half));  // 512 KiB held each
    }
    std::this_thread::sleep_for(200ms);
    std::vector<std::future<bool>> echoed;
    for (auto& client : clients) {
        echoed.push_back(std::async(std::launch::async, [&client, &half] {
            client->send(chunk(half) + "0\r\n\r\n");
            return client->readResponse(30s) == okWith(std::to_string(2 * half.size()));
        }));
    }
    for (auto& answer : echoed) {
        EXPECT_TRUE(answer.get());
    }
}

TEST_F(HttpServerTest, ExpectContinueGetsLeaveOnceTheBodyIsAdmitted) {
    constexpr std::size_t kMax = 1024 * 1024;
    startServer(kMax);
    const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    const std::string expect = "Expect: 100-continue\r\n";
    const std::string large(80 * 1024, 'l');
    struct Case {
        const char* name;
        std::string head, body, echoed;
        bool leave;
    };
    const Case cases[] = {
        {"declared", "POST /echo HTTP/1.1\r\n" + expect + "Content-Length: 5\r\n\r\n", "small", "small", true},
        {"declared, large enough to wait for the budget",
         "POST /echo HTTP/1.1\r\n" + expect + "Content-Length: " + std::to_string(large.size()) + "\r\n\r\n", large,
         large, true},
        {"chunked, any letter case", chunkedHead("/echo", "expect: 100-Continue\r\n"), chunk("small") + "0\r\n\r\n",
         "small", true},
        {"HTTP/1.0", "POST /echo HTTP/1.0\r\n" + expect + "Content-Length: 5\r\n\r\n", "small", "small", false},
        {"another expectation", "POST /echo HTTP/1.1\r\nExpect: something\r\nContent-Length: 5\r\n\r\n", "small",
         "small", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RawClient client(port_);
        client.send(c.head);
        // A caller that waits for leave gets it at once; others get nothing until they send.
        EXPECT_EQ(client.readResponse(c.leave ? 5s : 1s), c.leave ? kContinue : "");
        client.send(c.body);
        const auto answer = client.readResponse();
        EXPECT_TRUE(answer == okWith(c.echoed)) << answer.substr(0, 100);
    }

    // The body came with the header: no leave needed.
    RawClient eager(port_);
    eager.send(post("/echo", "small", expect));
    EXPECT_EQ(eager.readResponse(), okWith("small"));
    // Over the limit: refused without leave.
    RawClient refused(port_);
    refused.send("POST /echo HTTP/1.1\r\n" + expect + "Content-Length: " + std::to_string(2 * kMax) + "\r\n\r\n");
    EXPECT_EQ(refused.readResponse(), "HTTP/1.1 413 Payload Too Large\r\nContent-Length: 0\r\n\r\n");
    EXPECT_TRUE(refused.waitForClose());
    EXPECT_EQ(refused.received(), "");
}

std::size_t discard(char*, std::size_t size, std::size_t count, void*) { return size * count; }

// curl waits up to 1 s for leave before it sends a body it announced with Expect.
TEST_F(HttpServerTest, CurlPostsWithExpectWithoutPausing) {
    startServer(8 * 1024 * 1024);
    struct Case {
        const char* name;
        std::size_t bodySize;
        bool addExpect;
    };
    const Case cases[] = {
        {"2 MB, where curl adds the field itself", 2000000, false},
        {"10 KiB with the field", 10 * 1024, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string body(c.bodySize, 'b');
        const std::string url = "http://127.0.0.1:" + std::to_string(port_) + "/echo";
        CURL* curl = curl_easy_init();
        ASSERT_NE(curl, nullptr);
        curl_slist* fields = c.addExpect ? curl_slist_append(nullptr, "Expect: 100-continue") : nullptr;
        curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
        curl_easy_setopt(curl, CURLOPT_PROXY, "");
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
        curl_easy_setopt(curl, CURLOPT_HTTPHEADER, fields);
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, discard);
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(curl_easy_perform(curl), CURLE_OK);
        const auto took = std::chrono::steady_clock::now() - start;
        long status = 0;
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
        EXPECT_EQ(status, 200);
        EXPECT_LT(took, 800ms) << "curl waited for leave that never came";
        curl_slist_free_all(fields);
        curl_easy_cleanup(curl);
    }
}

// Callers that stall or trickle hold only what they sent, and not for long; a large body
// sent meanwhile is read at once.
TEST_F(HttpServerTest, SlowBodiesNeitherStarveOthersNorLinger) {
    constexpr std::size_t kMax = 1024 * 1024;  // budget: 4 MiB
    startServer(kMax);
    struct Case {
        const char* name;
        std::string sent;
        bool trickles;
    };
    const Case cases[] = {
        {"stalls after the header", "POST /echo HTTP/1.1\r\nContent-Length: 100\r\n\r\n", false},
        {"trickles a chunked body", chunkedHead("/echo"), true},
        {"sends 200 KiB of a chunked body, then stalls", chunkedHead("/echo") + chunk(std::string(200 * 1024, 'c')),
         false},
        {"sends 200 KiB of a chunked body, then trickles",
         chunkedHead("/echo") + chunk(std::string(200 * 1024, 'c')), true},
        {"sends half of a declared 1 MiB body, then stalls",
         "POST /echo HTTP/1.1\r\nContent-Length: 1048576\r\n\r\n" + std::string(512 * 1024, 'd'), false},
    };
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::future<std::chrono::steady_clock::duration>> closedAfter;
    for (const auto& c : cases) {
        closedAfter.push_back(std::async(std::launch::async, [&c, port = port_, start] {
            RawClient client(port);
            client.send(c.sent);
            for (int second = 0; second < 40; ++second) {
                try {
                    if (c.trickles) {
                        client.send(chunk("t"));
                    }
                } catch (const std::runtime_error&) {
                    break;  // already closed
                }
                if (client.waitForClose(1s)) {
                    break;
                }
            }
            EXPECT_EQ(client.received(), "") << c.name;
            return std::chrono::steady_clock::now() - start;
        }));
    }
    std::this_thread::sleep_for(500ms);
    RawClient large(port_);
    const std::string body(kMax, 'L');
    large.send(post("/echo", body));
    EXPECT_TRUE(large.readResponse(30s) == okWith(body));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s) << "the large body waited behind slow ones";
    for (std::size_t i = 0; i < closedAfter.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        const auto after = closedAfter[i].get();
        // 10 s to begin plus 1 s per MiB received.
        EXPECT_GT(after, 9s);
        EXPECT_LT(after, 20s);
    }
}

// A server core with an echo route, run on a thread of its own; stopped and joined on destruction.
class RunningEchoCore {
public:
    explicit RunningEchoCore(const core::ServerSettings& settings)
        : server_(std::make_shared<core::ServerCore>(settings)) {
        server_->resources().add("^/echo$", "POST",
                                 [](const std::shared_ptr<core::Response>& response,
                                    const std::shared_ptr<core::Request>& request) {
                                     response->write(200, request->content, {});
                                 });
        std::promise<uint16_t> started;
        auto port = started.get_future();
        serving_ = std::thread([this, &started] {
            server_->start([&started](unsigned short p) { started.set_value(p); });
        });
        port_ = port.get();
    }
    ~RunningEchoCore() {
        server_->stop();
        serving_.join();
    }
    RunningEchoCore(const RunningEchoCore&) = delete;
    RunningEchoCore& operator=(const RunningEchoCore&) = delete;

    uint16_t port() const { return port_; }

private:
    std::shared_ptr<core::ServerCore> server_;
    std::thread serving_;
    uint16_t port_ = 0;
};

// The connection cap, on the core itself: callers beyond it wait in the listen queue, unread,
// and are served as soon as a connection ends.
TEST(ServerCoreCapTest, CallersBeyondTheCapWaitUntilAConnectionEnds) {
    core::ServerSettings settings{"127.0.0.1", 0, 2, kNoLimit};
    settings.maxConnections = 2;
    RunningEchoCore server(settings);
    const uint16_t bound = server.port();
    {
        auto first = std::make_unique<RawClient>(bound);
        RawClient second(bound);
        RawClient third(bound);
        first->send(post("/echo", "1"));
        second.send(post("/echo", "2"));
        EXPECT_EQ(first->readResponse(), okWith("1"));
        EXPECT_EQ(second.readResponse(), okWith("2"));
        third.send(post("/echo", "3"));
        EXPECT_EQ(third.readResponse(1s), "") << "a third connection was served beyond the cap";
        first.reset();
        EXPECT_EQ(third.readResponse(), okWith("3"));
    }
}

// A body waiting for the budget notices its caller leaving: the connection and the place in
// line are given back at once. One that stays, in a line that does not move, waits no longer
// than the largest body may take to arrive (10 s and 1 s per MiB: 11 s here), then hears that
// the service has no room now.
TEST(ServerCoreCapTest, AWaitingBodyEndsWithItsCallerOrItsDeadline) {
    constexpr std::size_t kMax = 1024 * 1024;
    auto budget = std::make_shared<vx::util::MemoryBudget>(4 * kMax);
    core::ServerSettings settings{"127.0.0.1", 0, 2, kMax};
    settings.sharedBudget = budget;
    settings.maxConnections = 1;
    RunningEchoCore server(settings);
    const uint16_t bound = server.port();
    const std::string waitingHead = "POST /echo HTTP/1.1\r\nContent-Length: " + std::to_string(kMax) + "\r\n\r\n";
    auto waitInLine = [&budget] {
        for (int polls = 0; polls < 500 && budget->waiting() == 0; ++polls) {
            std::this_thread::sleep_for(10ms);
        }
        return budget->waiting();
    };
    auto full = budget->tryReserve(budget->capacity());
    {
        auto leaving = std::make_unique<RawClient>(bound);
        leaving->send(waitingHead + std::string(1000, 'w'));
        ASSERT_EQ(waitInLine(), 1u);
        leaving.reset();
        const auto left = std::chrono::steady_clock::now();
        RawClient next(bound);
        next.send(post("/echo", "next"));
        EXPECT_EQ(next.readResponse(5s), okWith("next")) << "the connection of a caller who left was kept";
        const auto served = std::chrono::steady_clock::now() - left;
        EXPECT_LT(served, 2s);
        RecordProperty("next_served_ms",
                       static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(served).count()));
        EXPECT_EQ(budget->waiting(), 0u) << "the place in line of a caller who left was kept";
    }
    {
        RawClient staying(bound);
        staying.send(waitingHead);
        ASSERT_EQ(waitInLine(), 1u);
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(staying.readResponse(60s), "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\n\r\n");
        const auto waited = std::chrono::steady_clock::now() - start;
        RecordProperty("waited_ms",
                       static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(waited).count()));
        EXPECT_GE(waited, 10s);
        EXPECT_LT(waited, 16s) << "waited past the pace of a body";
        EXPECT_EQ(budget->waiting(), 0u);
    }
    full = {};
    EXPECT_EQ(budget->inUse(), 0u);
}

// Work whose caller has left still holds its connection's place until it ends, so the cap
// bounds the work in flight too; and the work is told that nobody waits for it.
TEST(ServerCoreCapTest, WorkOfCallersWhoLeftStaysWithinTheCap) {
    constexpr int kCap = 3;
    constexpr int kCallers = 12;
    core::ServerSettings settings{"127.0.0.1", 0, 2, kNoLimit};
    settings.maxConnections = kCap;
    auto server = std::make_shared<core::ServerCore>(settings);
    std::atomic<int> inFlight{0};
    std::atomic<int> most{0};
    std::atomic<int> stopped{0};
    std::atomic<int> ended{0};
    server->resources().add("^/work$", "POST",
                            [&](const std::shared_ptr<core::Response>& response, const std::shared_ptr<core::Request>&) {
                                const int now = ++inFlight;
                                int seen = most;
                                while (now > seen && !most.compare_exchange_weak(seen, now)) {
                                }
                                // Some work cannot stop at once; then it looks for the signal.
                                std::this_thread::sleep_for(200ms);
                                for (int polls = 0; polls < 1000; ++polls) {
                                    if (vx::util::CurrentRequest::stopRequested()) {
                                        ++stopped;
                                        break;
                                    }
                                    std::this_thread::sleep_for(10ms);
                                }
                                --inFlight;
                                ++ended;
                                response->write(200, "late", {});
                            });
    std::promise<uint16_t> started;
    auto port = started.get_future();
    std::thread serving([&] { server->start([&started](unsigned short p) { started.set_value(p); }); });
    const uint16_t bound = port.get();
    for (int i = 0; i < kCallers; ++i) {
        RawClient leaving(bound);
        leaving.send(post("/work", ""));
    }
    for (int waits = 0; waits < 600 && ended < kCallers; ++waits) {
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_EQ(ended, kCallers);
    EXPECT_EQ(stopped, kCallers);
    EXPECT_LE(most, kCap) << "work of callers who left was not counted";
    server->stop();
    serving.join();
}

// Stopping does not wait for handlers blocked on their work: they are told to stop, their
// answers are dropped and their callers lose the connection.
TEST(HttpServerLifecycleTest, StopWithHandlersAtWorkReturnsPromptly) {
    constexpr int kWaiting = 8;
    std::atomic<int> atWork{0};
    std::atomic<int> told{0};
    HttpServer server("127.0.0.1", 0, 2, kNoLimit);
    server.registerMethod(std::make_shared<LambdaMethod>([&](const IHttpRequest&, HttpServerMethod::ResponseCallback done) {
                              ++atWork;
                              for (int polls = 0; polls < 3000 && !vx::util::CurrentRequest::stopRequested(); ++polls) {
                                  std::this_thread::sleep_for(10ms);
                              }
                              told += vx::util::CurrentRequest::stopRequested() ? 1 : 0;
                              done(TestResponse(200, "dropped"));
                          }),
                          "wait", "POST");
    server.run();
    server.waitUntilStarted();
    std::vector<std::unique_ptr<RawClient>> callers;
    for (int i = 0; i < kWaiting; ++i) {
        callers.push_back(std::make_unique<RawClient>(server.getListeningPort()));
        callers.back()->send(post("/wait", ""));
    }
    for (int waits = 0; waits < 300 && atWork < kWaiting; ++waits) {
        std::this_thread::sleep_for(10ms);
    }
    ASSERT_EQ(atWork, kWaiting);
    const auto start = std::chrono::steady_clock::now();
    server.stop();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    EXPECT_EQ(told, kWaiting);
    for (auto& caller : callers) {
        EXPECT_TRUE(caller->waitForClose());
        EXPECT_EQ(caller->received(), "");
    }
}

TEST(HttpServerLifecycleTest, StartFailureIsReportedToTheOwner) {
    HttpServer first("127.0.0.1", 0, 1, kNoLimit);
    first.run();
    first.waitUntilStarted();
    const auto port = first.getListeningPort();

    HttpServer second("127.0.0.1", port, 2, kNoLimit);
    second.run();
    try {
        second.waitUntilStarted();
        FAIL() << "second server on a taken port started";
    } catch (const std::exception& error) {
        const std::string text = error.what();
        EXPECT_NE(text.find("127.0.0.1"), std::string::npos) << text;
        EXPECT_NE(text.find(std::to_string(port)), std::string::npos) << text;
    }
    second.stop();
    second.stop();
}

TEST(HttpServerLifecycleTest, StopOnANeverRunServerReturnsAtOnce) {
    HttpServer server("127.0.0.1", 0, 2, kNoLimit);
    server.stop();
    server.stop();
}

}  // namespace
}  // namespace vx::rc
