/*
 * A blocking TCP client for a loopback port that tests can use to send raw bytes to the service.
 * The constructor connects, send writes whole strings, and readAnswer parses one HTTP/1.1 response
 * from a buffer that receiveSome fills. waitForClose drains the socket until the peer ends it. fd_
 * is -1 whenever there is no connection, and every method then does nothing and reports failure.
 * Bytes that arrive after one answer stay in received_ for the next readAnswer.
 */
#include "Caller.h"
#include "support/Loopback.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>

namespace vx::test {

Caller::Caller(uint16_t port) {
    // SIGPIPE is ignored for the whole process, so a write to a connection the service already
    // closed fails with an error instead of ending the test run.
    std::signal(SIGPIPE, SIG_IGN);
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    const sockaddr_in address = loopbackAddress(port);
    // A failed connect closes the socket and leaves fd_ at -1, so connected() reports false.
    if (fd_ >= 0 && ::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
        hangUp();
    }
}

Caller::~Caller() { hangUp(); }

void Caller::hangUp() {
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

void Caller::finishSending() {
    if (fd_ >= 0) {
        ::shutdown(fd_, SHUT_WR);
    }
}

bool Caller::send(const std::string& bytes) {
    std::size_t sent = 0;
    while (fd_ >= 0 && sent < bytes.size()) {
        const auto n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        // Partial sends are resumed from the offset; zero or an error, such as a reset by the
        // service, ends the attempt.
        if (n <= 0) {
            return false;
        }
        sent += static_cast<std::size_t>(n);
    }
    // With no connection this returns false, even for an empty string.
    return fd_ >= 0;
}

std::string Caller::post(const std::string& body) {
    return "POST /getCredentials HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
           "Content-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
}

bool Caller::receiveSome(std::chrono::steady_clock::time_point deadline) {
    // The remaining time is truncated to milliseconds, so less than one millisecond left counts as
    // already expired.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd entry{fd_, POLLIN, 0};
    if (fd_ < 0 || left.count() <= 0 || ::poll(&entry, 1, static_cast<int>(left.count())) <= 0) {
        return false;
    }
    char chunk[65536];
    const auto got = ::recv(fd_, chunk, sizeof(chunk), 0);
    if (got <= 0) {
        return false;
    }
    received_.append(chunk, static_cast<std::size_t>(got));
    return true;
}

Answer Caller::readAnswer(std::chrono::seconds wait) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
        const auto headerEnd = received_.find("\r\n\r\n");
        // Parsing starts only once a whole header block is buffered and it begins with a status
        // line; the status is read from bytes 9 to 11, so "HTTP/1.1 413 X" gives 413.
        if (headerEnd != std::string::npos && received_.rfind("HTTP/1.1 ", 0) == 0) {
            const auto lengthAt = received_.find("Content-Length: ");
            const std::size_t length =
                lengthAt != std::string::npos && lengthAt < headerEnd ? std::stoul(received_.substr(lengthAt + 16)) : 0;
            if (received_.size() >= headerEnd + 4 + length) {
                Answer answer{std::stoi(received_.substr(9, 3)), received_.substr(headerEnd + 4, length)};
                // Only this answer is removed, so any bytes of a following answer stay buffered.
                received_.erase(0, headerEnd + 4 + length);
                return answer;
            }
        }
        if (!receiveSome(deadline)) {
            // End of stream, an error or the deadline yields the default Answer, whose status is
            // 0.
            return {};
        }
    }
}

bool Caller::waitForClose(std::chrono::seconds wait) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    while (receiveSome(deadline)) {
    }
    // The drain loop also stops on end of stream or an error; only reaching the deadline counts as
    // the connection still being open.
    if (std::chrono::steady_clock::now() >= deadline) {
        return false;
    }
    return true;
}

}  // namespace vx::test
