#include "http_server/core/ServerCore.h"

#include <algorithm>
#include <limits>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>

#include "http_server/core/DescriptorLimit.h"
#include "http_server/core/Session.h"

namespace vx::rc::core {

namespace {

constexpr std::size_t kNoLimit = std::numeric_limits<std::size_t>::max();
constexpr std::size_t kBudgetInRequests = 4;

std::size_t budgetFor(const ServerSettings& settings) {
    if (settings.requestMemoryBudget != 0) {
        return std::max(settings.requestMemoryBudget, settings.maxRequestSize);
    }
    return settings.maxRequestSize > kNoLimit / kBudgetInRequests ? kNoLimit
                                                                    : settings.maxRequestSize * kBudgetInRequests;
}

}  // namespace

ServerCore::ServerCore(ServerSettings settings)
    : settings_(std::move(settings)), listener_(ioContext_, *this) {
    if (limitsRequests()) {
        requestBudget_ = settings_.sharedBudget ? settings_.sharedBudget
                                                : std::make_shared<vx::util::MemoryBudget>(budgetFor(settings_));
    }
    connections_.onRemoved([this] { listener_.connectionClosed(); });
}

bool ServerCore::limitsRequests() const { return settings_.maxRequestSize != kNoLimit; }

ServerCore::~ServerCore() { stop(); }

void ServerCore::start(const std::function<void(unsigned short)>& onStart) {
    if (ioContext_.stopped()) {
        ioContext_.restart();
    }
    const boost::asio::ip::tcp::endpoint endpoint(boost::asio::ip::make_address(settings_.address), settings_.port);
    listener_.open(endpoint);
    listener_.run(settings_.maxConnections != 0 ? settings_.maxConnections : connectionCapForDescriptorLimit());
    started_ = true;
    boost::asio::post(ioContext_, [onStart, port = listener_.port()] { onStart(port); });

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
}

void ServerCore::stop() { ioContext_.stop(); }

void ServerCore::runIoContext() {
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
