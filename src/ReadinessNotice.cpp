/*
 * Sends one READY=1 datagram to the socket named in $NOTIFY_SOCKET, on a datagram socket opened
 * for this send and closed after it. Every failure comes back as text rather than being thrown. An
 * unset or empty variable sends nothing and counts as success.
 */
#include "ReadinessNotice.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>

// The protocol is one datagram of text; libsystemd is not worth a dependency for that.
std::string notifyReady() {
    const char* name = std::getenv("NOTIFY_SOCKET");
    if (name == nullptr || *name == '\0') {
        return {};
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const size_t length = std::strlen(name);
    // Names of sizeof(sun_path) characters or more are refused, so a path keeps a terminating zero
    // from the zero-initialised address.
    if ((name[0] != '/' && name[0] != '@') || length >= sizeof(address.sun_path)) {
        return std::string("unusable NOTIFY_SOCKET ") + name;
    }
    std::memcpy(address.sun_path, name, length);
    if (name[0] == '@') {
        address.sun_path[0] = '\0';  // an abstract name: its length, not a NUL, ends it
    }
    // The length counts the name only; for an abstract name the kernel reads exactly this many
    // bytes, so no trailing zero is included.
    const auto addressLength = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + length);

    const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return std::string("socket: ") + std::strerror(errno);
    }
    static constexpr char kReady[] = "READY=1";
    const ssize_t sent = sendto(fd, kReady, sizeof kReady - 1, MSG_NOSIGNAL,
                                reinterpret_cast<const sockaddr*>(&address), addressLength);
    // errno is saved before close, which may overwrite it, so the returned message reports the
    // send's own error.
    const int sendError = errno;
    close(fd);
    if (sent != static_cast<ssize_t>(sizeof kReady - 1)) {
        return std::string("sendto ") + name + ": " + std::strerror(sendError);
    }
    return {};
}
