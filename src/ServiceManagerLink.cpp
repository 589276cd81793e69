/*
 * Connects the notification socket to the HTTP server. The request figures become the server's
 * observer, a repeating task sends STATUS= whenever they changed, and a beat task sends WATCHDOG=1
 * when a watchdog applies. Each task carries its own Sender, so failures are logged separately for
 * each kind of message.
 */
#include "ServiceManagerLink.h"

#include <algorithm>
#include <atomic>
#include <utility>

#include "vx/util/Logging.h"

namespace {

VX_DEFINE_LOGGER(logger, "vx.vault.main")

// Sends on an I/O thread; a failure is logged once, not at every ping.
class Sender {
public:
    Sender(std::shared_ptr<NotifySocket> socket, std::string what)
        : socket_(std::move(socket)), what_(std::move(what)) {}

    void operator()(const std::string& message) const {
        const auto failure = socket_->send(message);
        // exchange returns the previous flag, so only this Sender's first failed send logs; later
        // failures stay silent, even after successes in between.
        if (!failure.empty() && !failed_->exchange(true)) {
            VX_LOG_ERROR(logger(), "Cannot send " << what_ << " to the service manager: " << failure);
        }
    }

private:
    std::shared_ptr<NotifySocket> socket_;
    std::string what_;
    // Held through a shared_ptr so that every copy of a Sender captured into a task shares one
    // flag, and the const call operator can still set it.
    std::shared_ptr<std::atomic<bool>> failed_ = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace

ServiceManagerLink ServiceManagerLink::fromEnvironment() {
    return ServiceManagerLink(NotifySocket::fromEnvironment(), WatchdogSetting::fromEnvironment());
}

ServiceManagerLink::ServiceManagerLink(std::shared_ptr<NotifySocket> socket, WatchdogSetting watchdog)
    : socket_(std::move(socket)), watchdog_(std::move(watchdog)) {
    // Figures exist only with a socket, so figures() is null otherwise.
    if (socket_) {
        figures_ = std::make_shared<RequestFigures>();
    }
}

void ServiceManagerLink::attachTo(vx::rc::HttpServer& server) const {
    if (!socket_) {
        return;
    }
    server.reportRequestsTo(figures_);
    server.repeatWhileServing(kStatusPeriod, [figures = figures_, send = Sender(socket_, "the status")] {
        if (const auto line = figures->takeChangedLine()) {
            send("STATUS=" + *line);
        }
    });
    if (watchdog_.interval) {
        // Pinging more often than asked is harmless; a period past a day would only risk the
        // timer's clock overflowing into a busy loop.
        const auto half = std::chrono::duration_cast<std::chrono::milliseconds>(*watchdog_.interval / 2);
        server.beatWhileServing(std::clamp(half, std::chrono::milliseconds(1), kLongestPingPeriod),
                                [send = Sender(socket_, "a watchdog ping")] { send("WATCHDOG=1"); });
    }
}

std::string ServiceManagerLink::ready() const { return socket_ ? socket_->send("READY=1") : std::string(); }
