#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "NotifySocket.h"
#include "RequestFigures.h"
#include "WatchdogSetting.h"
#include "http_server/HttpServer.h"

// What the service tells the service manager over its notification socket: READY=1 once it
// listens, WATCHDOG=1 at half the watchdog interval from the server's I/O threads (so a stuck
// event loop stops the pings and the manager's watchdog ends the process), and the request
// figures as STATUS= when they changed, at most once a second. Without a socket it does
// nothing, and the server and the handler run without figures.
class ServiceManagerLink {
public:
    static constexpr std::chrono::seconds kStatusPeriod{1};
    static constexpr std::chrono::milliseconds kLongestPingPeriod{24 * 60 * 60 * 1000};

    // From $NOTIFY_SOCKET, $WATCHDOG_USEC and $WATCHDOG_PID.
    static ServiceManagerLink fromEnvironment();
    ServiceManagerLink(std::shared_ptr<NotifySocket> socket, WatchdogSetting watchdog);

    // Null without a socket: nobody to tell.
    const std::shared_ptr<RequestFigures>& figures() const { return figures_; }
    // Before the server runs: the pings and the status line ride on its I/O threads.
    void attachTo(vx::rc::HttpServer& server) const;
    // An empty text on success or without a socket, else what went wrong.
    std::string ready() const;
    // Why the watchdog the manager asked for cannot be honoured; empty when it can.
    const std::string& watchdogProblem() const { return watchdog_.problem; }

private:
    std::shared_ptr<NotifySocket> socket_;
    WatchdogSetting watchdog_;
    std::shared_ptr<RequestFigures> figures_;
};
