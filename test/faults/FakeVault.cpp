/*
 * Runs a loopback HTTP server for tests. The constructor binds a listening socket and starts an
 * acceptor thread, which gives each accepted connection its own thread running the behaviour
 * through a VaultConnection. Behaviours read requests, send bytes and record targets or markers in
 * targets_. Tests and behaviours wait on the shared mutex_ and signal_ through waitFor. The
 * destructor sets stopping_ and shuts the sockets down to wake every blocked call. It then joins
 * all threads, and only after that closes the descriptors.
 */
#include "FakeVault.h"
#include "support/Loopback.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <csignal>
#include <stdexcept>

namespace vx::test {

namespace {

constexpr char headerEnd[] = "\r\n\r\n";

std::size_t contentLength(const std::string& head) {
    std::string lower(head);
    // The header block is lowercased so the header name matches in any case.
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    // The leading CRLF keeps the request line from matching; 17 is the length of this needle, and
    // a missing header means a body of 0 bytes.
    const auto at = lower.find("\r\ncontent-length:");
    return at == std::string::npos ? 0 : std::stoul(lower.substr(at + 17));
}

}  // namespace

std::optional<std::string> VaultConnection::readRequest() {
    auto end = pending_.find(headerEnd);
    // Reading continues until the header block plus its declared body is buffered. For example, a
    // header ending at offset 100 with Content-Length 5 needs 109 bytes.
    while (end == std::string::npos || pending_.size() < end + 4 + contentLength(pending_.substr(0, end))) {
        if (!readSome()) {
            return std::nullopt;
        }
        end = pending_.find(headerEnd);
    }
    const auto head = pending_.substr(0, end);
    // Only this request is consumed; bytes of a pipelined next request stay in pending_.
    pending_.erase(0, end + 4 + contentLength(head));
    const auto firstBlank = head.find(' ');
    const auto secondBlank = head.find(' ', firstBlank + 1);
    // The target is the text between the first two spaces, so "POST /authn/x HTTP/1.1" yields
    // "/authn/x".
    const auto target = head.substr(firstBlank + 1, secondBlank - firstBlank - 1);
    vault_.noteRequest(target);
    return target;
}

bool VaultConnection::readSome() {
    char chunk[16384];
    const auto got = ::recv(fd_, chunk, sizeof(chunk), 0);
    // stopping_ is checked after recv, so bytes that arrive during shutdown still count as
    // failure.
    if (got <= 0 || vault_.stopping_) {
        return false;
    }
    pending_.append(chunk, static_cast<std::size_t>(got));
    return true;
}

bool VaultConnection::send(std::string_view bytes) {
    while (!bytes.empty()) {
        const auto sent = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent <= 0 || vault_.stopping_) {
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
}

void VaultConnection::reset() {
    // Linger on with a zero timeout makes close send a reset instead of a FIN.
    const linger abortive{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &abortive, sizeof(abortive));
    vault_.closeNow(fd_);  // only close sends the reset
    // With fd_ at -1, serve skips its shutdown on a number that may already be reused.
    fd_ = -1;
}

void VaultConnection::note(const std::string& marker) { vault_.noteRequest(marker); }

bool VaultConnection::waitForRelease() {
    return vault_.waitFor([this] { return vault_.released_; }, std::chrono::minutes(2));
}

bool VaultConnection::pause(std::chrono::milliseconds duration) {
    // The predicate is never true, so this waits the full duration unless the vault stops.
    vault_.waitFor([] { return false; }, duration);
    return !vault_.stopping_;
}

FakeVault::FakeVault(Behaviour behaviour) : behaviour_(std::move(behaviour)) {
    std::signal(SIGPIPE, SIG_IGN);
    listenFd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address = loopbackAddress();
    socklen_t length = sizeof(address);
    // getsockname reads back the port the kernel assigned at bind.
    if (listenFd_ < 0 || ::bind(listenFd_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(listenFd_, 64) != 0 || ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        throw std::runtime_error("fake vault cannot listen");
    }
    port_ = ntohs(address.sin_port);
    acceptor_ = std::thread([this] { acceptLoop(); });
}

FakeVault::~FakeVault() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // stopping_ is set under the mutex. acceptLoop checks it under the same lock, so no
        // descriptor is added after this shutdown loop runs.
        stopping_ = true;
        for (const int fd : fds_) {
            ::shutdown(fd, SHUT_RDWR);
        }
    }
    signal_.notify_all();
    ::shutdown(listenFd_, SHUT_RDWR);
    acceptor_.join();
    // The acceptor is joined first, so threads_ no longer grows while it is walked.
    for (auto& thread : threads_) {
        thread.join();
    }
    // Descriptors are closed only after every thread has ended, so none is closed while in use;
    // those passed to closeNow are already gone from fds_.
    for (const int fd : fds_) {
        ::close(fd);
    }
    ::close(listenFd_);
}

std::string FakeVault::url(const std::string& scheme) const {
    return scheme + "://127.0.0.1:" + std::to_string(port_);
}

void FakeVault::release() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        released_ = true;
    }
    signal_.notify_all();
}

void FakeVault::noteRequest(const std::string& target) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        targets_.push_back(target);
    }
    signal_.notify_all();
}

bool FakeVault::waitForRequest(const std::string& prefix, std::chrono::seconds wait) {
    return waitForRequests(prefix, 1, wait);
}

bool FakeVault::waitForRequests(const std::string& prefix, std::size_t count, std::chrono::seconds wait) {
    return waitFor(
        [&] {
            return static_cast<std::size_t>(std::count_if(targets_.begin(), targets_.end(), [&](const std::string& target) {
                       return target.rfind(prefix, 0) == 0;
                   })) >= count;
        },
        wait);
}

void FakeVault::answerAll(VaultConnection& connection, int status, const std::string& body) {
    while (connection.readRequest()) {
        if (!connection.send("HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: " +
                             std::to_string(body.size()) + "\r\n\r\n" + body)) {
            return;
        }
    }
}

void FakeVault::acceptLoop() {
    for (;;) {
        const int fd = ::accept(listenFd_, nullptr, nullptr);
        // The lock covers both the stopping_ check and the registration, so this pairs with the
        // destructor.
        std::lock_guard<std::mutex> lock(mutex_);
        if (fd < 0 || stopping_) {
            if (fd >= 0) {
                ::close(fd);
            }
            return;
        }
        fds_.push_back(fd);
        threads_.emplace_back([this, fd] { serve(fd); });
    }
}

void FakeVault::serve(int fd) {
    VaultConnection connection(*this, fd);
    behaviour_(connection);
    if (connection.isOpen()) {
        ::shutdown(fd, SHUT_RDWR);  // the descriptor itself is closed by the destructor
    }
}

void FakeVault::closeNow(int fd) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Removal from fds_ keeps the destructor from closing this number again.
    fds_.erase(std::remove(fds_.begin(), fds_.end(), fd), fds_.end());
    ::close(fd);
}

bool FakeVault::waitFor(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(mutex_);
    // Stopping yields false even if done() is also true; a timeout also yields false.
    return signal_.wait_for(lock, limit, [&] { return stopping_ || done(); }) && !stopping_;
}

}  // namespace vx::test
