#include "NotifySocket.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <utility>

// The protocol is one datagram of text; libsystemd is not worth a dependency for that.

std::shared_ptr<NotifySocket> NotifySocket::fromEnvironment() {
    const char* name = std::getenv("NOTIFY_SOCKET");
    if (name == nullptr || *name == '\0') {
        return nullptr;
    }
    return std::make_shared<NotifySocket>(name);
}

NotifySocket::NotifySocket(std::string name) : name_(std::move(name)) {
    if ((name_[0] != '/' && name_[0] != '@') || name_.size() >= sizeof(sockaddr_un::sun_path)) {
        problem_ = "unusable NOTIFY_SOCKET " + name_;
        return;
    }
    // Unconnected: the address is looked up on every send, so a manager that re-executes
    // itself and makes its socket anew is still reached.
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) {
        problem_ = std::string("socket: ") + std::strerror(errno);
    }
}

NotifySocket::~NotifySocket() {
    if (fd_ >= 0) {
        close(fd_);
    }
}

std::string NotifySocket::send(const std::string& message) const {
    if (fd_ < 0) {
        return problem_;
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, name_.data(), name_.size());
    if (name_[0] == '@') {
        address.sun_path[0] = '\0';  // an abstract name: its length, not a NUL, ends it
    }
    const auto addressLength = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name_.size());
    const ssize_t sent = sendto(fd_, message.data(), message.size(), MSG_NOSIGNAL | MSG_DONTWAIT,
                                reinterpret_cast<const sockaddr*>(&address), addressLength);
    if (sent != static_cast<ssize_t>(message.size())) {
        return "sendto " + name_ + ": " + std::strerror(errno);
    }
    return {};
}
