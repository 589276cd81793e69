#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "RawClient.h"
#include "http_server/HttpServer.h"
#include "http_server/IRequestObserver.h"

namespace vx::rc {
namespace {

using namespace std::chrono_literals;
using test::RawClient;

// Counts beats; waits for a number of them or watches for none.
class BeatCount {
public:
    void beat() {
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            ++beats_;
        }
        changed_.notify_all();
    }
    int beatsWithin(std::chrono::milliseconds window) {
        std::unique_lock<std::mutex> lock(mutex_);
        const int before = beats_;
        changed_.wait_for(lock, window, [] { return false; });
        return beats_ - before;
    }
    bool waitForBeat(std::chrono::milliseconds wait) {
        std::unique_lock<std::mutex> lock(mutex_);
        const int before = beats_;
        return changed_.wait_for(lock, wait, [&] { return beats_ > before; });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int beats_ = 0;
};

// Keeps the I/O thread that tells it of the first request, as a deadlock on that thread would.
class StuckObserver : public IRequestObserver {
public:
    void requestStarted() noexcept override {
        std::unique_lock<std::mutex> lock(mutex_);
        if (stuck_) {
            return;
        }
        stuck_ = true;
        changed_.notify_all();
        changed_.wait(lock, [this] { return released_; });
    }
    void requestEnded(AnsweredBy, int32_t) noexcept override {}
    bool waitUntilStuck() {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, 10s, [this] { return stuck_; });
    }
    void release() {
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            released_ = true;
        }
        changed_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool stuck_ = false;
    bool released_ = false;
};

class BusyMethod : public HttpServerMethod {
public:
    void execute(const IHttpRequest&, ResponseCallback) override { std::this_thread::sleep_for(1500ms); }
};

// Timing is loose: the machine may be busy. A beat every 50 ms gives many in a window of 600 ms.
TEST(HeartbeatTest, OneStuckIoThreadStopsTheBeatsTheOtherCannotStandIn) {
    auto observer = std::make_shared<StuckObserver>();
    BeatCount count;
    HttpServer server("127.0.0.1", 0, 2, 1024 * 1024);
    server.reportRequestsTo(observer);
    server.beatWhileServing(50ms, [&count] { count.beat(); });
    server.run();
    server.waitUntilStarted();
    // Let go before the server stops, whatever fails: a stuck I/O thread cannot be joined.
    const std::shared_ptr<void> letGo(nullptr, [&observer](void*) { observer->release(); });
    ASSERT_TRUE(count.waitForBeat(5s));

    RawClient client(server.getListeningPort());
    client.send("POST /x HTTP/1.1\r\nHost: h\r\nContent-Length: 0\r\n\r\n");
    ASSERT_TRUE(observer->waitUntilStuck());
    count.beatsWithin(200ms);  // a round that had begun before
    EXPECT_EQ(count.beatsWithin(600ms), 0);
    // The other I/O thread is not held for good by a round that cannot complete.
    RawClient other(server.getListeningPort());
    other.send("POST /x HTTP/1.1\r\nHost: h\r\nContent-Length: 0\r\n\r\n");
    EXPECT_TRUE(other.waitForClose(5s));
    observer->release();
    EXPECT_TRUE(count.waitForBeat(5s));
}

TEST(HeartbeatTest, AHandlerBusyOnItsWorkerIsNoHang) {
    BeatCount count;
    HttpServer server("127.0.0.1", 0, 2, 1024 * 1024);
    server.registerMethod(std::make_shared<BusyMethod>(), "busy", "POST");
    server.beatWhileServing(50ms, [&count] { count.beat(); });
    server.run();
    server.waitUntilStarted();
    RawClient first(server.getListeningPort());
    RawClient second(server.getListeningPort());
    first.send("POST /busy HTTP/1.1\r\nHost: h\r\nContent-Length: 0\r\n\r\n");
    second.send("POST /busy HTTP/1.1\r\nHost: h\r\nContent-Length: 0\r\n\r\n");
    std::this_thread::sleep_for(100ms);
    EXPECT_GT(count.beatsWithin(1000ms), 0);
}

}  // namespace
}  // namespace vx::rc
