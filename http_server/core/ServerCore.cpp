#include "http_server/core/ServerCore.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <thread>
#include <utility>
#include <vector>

#include <pthread.h>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>

#include "http_server/core/DescriptorLimit.h"
#include "http_server/core/Session.h"

namespace vx::rc::core {

namespace {

constexpr std::size_t kNoLimit = std::numeric_limits<std::size_t>::max();
constexpr std::size_t kBudgetInRequests = 4;
// A worker idle this long leaves; a burst of callers costs its threads only for a while.
constexpr std::chrono::seconds kWorkerIdleTime{10};
// Workers' stacks unless the owner asks for more; the default 8 MiB would only cost address
// space. Only the pages a worker touches cost memory.
constexpr std::size_t kWorkerStackBytes = 256 * 1024;
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// Sanitizers widen frames and keep per-thread state of their own on a given stack.
constexpr std::size_t kStackFactor = 4;
#else
constexpr std::size_t kStackFactor = 1;
#endif

std::size_t budgetFor(const ServerSettings& settings) {
    if (settings.requestMemoryBudget != 0) {
        return std::max(settings.requestMemoryBudget, settings.maxRequestSize);
    }
    return settings.maxRequestSize > kNoLimit / kBudgetInRequests ? kNoLimit
                                                                    : settings.maxRequestSize * kBudgetInRequests;
}

}  // namespace

ServerCore::ServerCore(ServerSettings settings)
    : settings_(std::move(settings)),
      listener_(ioContext_, *this),
      workers_(kMaxConnections, kWorkerIdleTime, kWorkerStackBytes * kStackFactor) {
    if (limitsRequests()) {
        requestBudget_ = settings_.sharedBudget ? settings_.sharedBudget
                                                : std::make_shared<vx::util::MemoryBudget>(budgetFor(settings_));
    }
    connections_.onRemoved([this] { listener_.connectionClosed(); });
}

std::size_t ServerCore::ioThreads() const { return std::max<std::size_t>(1, settings_.threadPoolSize); }

bool ServerCore::limitsRequests() const { return settings_.maxRequestSize != kNoLimit; }

void ServerCore::setWorkerStackBytes(std::size_t bytes) { workers_.setStackBytes(bytes * kStackFactor); }

ServerCore::~ServerCore() { stop(); }

void ServerCore::addHeartbeat(std::chrono::milliseconds period, std::function<void()> beat, bool allThreads) {
    heartbeats_.push_back(std::make_unique<Heartbeat>(ioContext_, allThreads ? ioThreads() : 1,
                                                      period, std::move(beat)));
}

std::unique_ptr<IoThreadHold> ServerCore::holdIoThreads() {
    return std::make_unique<IoThreadHold>(ioContext_, ioThreads());
}

void ServerCore::start(const std::function<void(unsigned short)>& onStart) {
    if (ioContext_.stopped()) {
        ioContext_.restart();
    }
    const boost::asio::ip::tcp::endpoint endpoint(boost::asio::ip::make_address(settings_.address), settings_.port);
    listener_.open(endpoint);
    const auto cap = settings_.maxConnections != 0 ? settings_.maxConnections : connectionCapForDescriptorLimit();
    // Every request in flight holds its connection, so the cap bounds the workers as well.
    workers_.setMaxWorkers(cap);
    listener_.run(cap);
    started_ = true;
    boost::asio::post(ioContext_, [onStart, port = listener_.port()] { onStart(port); });
    for (const auto& heartbeat : heartbeats_) {
        heartbeat->start();
    }

    // Routes run on workers: the I/O threads may have nothing to wait for while they work.
    auto keepRunning = boost::asio::make_work_guard(ioContext_);
    std::vector<std::thread> pool;
    for (unsigned extra = 1; extra < settings_.threadPoolSize; ++extra) {
        pool.emplace_back([this] { runIoContext(); });
    }
    runIoContext();
    for (auto& thread : pool) {
        thread.join();
    }

    // No thread runs the context any more, so the sockets can be closed from here. Bodies
    // freed from now on must not post grants to it.
    if (requestBudget_) {
        requestBudget_->dropWaiters();
    }
    listener_.close();
    for (const auto& session : connections_.takeAll()) {
        session->close();
    }
    // Closing told the work in flight to stop; a transfer notices within about a second.
    workers_.stop();
}

void ServerCore::stop() {
    // A heartbeat probe waiting for a thread that stops must not keep its own from stopping.
    for (const auto& heartbeat : heartbeats_) {
        heartbeat->stop();
    }
    ioContext_.stop();
}

void ServerCore::runIoContext() {
    // Named, so that a dump, a debugger or top -H tells them from the workers.
    pthread_setname_np(pthread_self(), "http-io");
    for (;;) {
        try {
            ioContext_.run();
            return;
        } catch (...) {
            // A stray exception from one handler must not take the I/O thread down.
        }
    }
}

}  // namespace vx::rc::core
