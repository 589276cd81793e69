#pragma once

#include <memory>
#include <string>

// The service manager's notification socket, named by $NOTIFY_SOCKET (a path, or an abstract
// name written with a leading '@'): each send is one datagram of "NAME=value" lines. It never
// blocks, so the I/O threads may send: a message the manager cannot take at once is dropped.
class NotifySocket {
public:
    // Null without the variable.
    static std::shared_ptr<NotifySocket> fromEnvironment();

    explicit NotifySocket(std::string name);
    ~NotifySocket();
    NotifySocket(const NotifySocket&) = delete;
    NotifySocket& operator=(const NotifySocket&) = delete;

    // An empty text on success, else what went wrong. Safe from any thread.
    std::string send(const std::string& message) const;

private:
    std::string name_;
    int fd_ = -1;
    std::string problem_;  // why nothing can be sent, when that is known from the start
};
