/*
 * Starts the service as a child process, waits until it accepts on loopback port 730, and kills it
 * with SIGKILL when the object goes. enterPrivateNetwork gives this process a network namespace of
 * its own with lo up. The child inherits that namespace, so it must be called before
 * ServiceProcess. ServiceConnection opens its own connection, sends one HTTP/1.1 POST
 * /getCredentials and returns the answer's status code.
 */
#include "residue/ServiceProcess.h"
#include "support/Loopback.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <stdexcept>
#include <thread>

namespace vx::test {
namespace {

constexpr uint16_t kServicePort = 730;

int connectToService() { return connectToLoopback(kServicePort); }

}  // namespace

// A new namespace starts with lo down, so its flags are read, IFF_UP is added and they are written
// back. Once unshare has succeeded, failing to raise lo throws rather than returning false.
bool enterPrivateNetwork() {
    if (unshare(CLONE_NEWNET) != 0) {
        return false;
    }
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    const bool up = fd >= 0 && ioctl(fd, SIOCGIFFLAGS, &request) == 0 &&
                    (request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP),
                     ioctl(fd, SIOCSIFFLAGS, &request) == 0);
    if (fd >= 0) {
        ::close(fd);
    }
    if (!up) {
        throw std::runtime_error("cannot bring up loopback");
    }
    return true;
}

ServiceProcess::ServiceProcess(const std::string& executable, const std::vector<std::string>& arguments,
                               const std::string& workDirectory) {
    pid_ = fork();
    if (pid_ < 0) {
        throw std::runtime_error("fork failed");
    }
    if (pid_ == 0) {
        // The child is killed if the parent dies. A failed chdir or execv exits with 127.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (chdir(workDirectory.c_str()) != 0) {
            _exit(127);
        }
        std::vector<char*> argv{const_cast<char*>(executable.c_str())};
        for (const auto& argument : arguments) {
            argv.push_back(const_cast<char*>(argument.c_str()));
        }
        argv.push_back(nullptr);
        execv(executable.c_str(), argv.data());
        _exit(127);
    }
    // Polls every 25 ms for up to 30 s; a successful connect means the service listens. An early
    // exit is reaped and pid_ set to -1, so the destructor kills nothing. On timeout the child is
    // killed and reaped before the throw.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
        const int fd = connectToService();
        if (fd >= 0) {
            ::close(fd);
            return;
        }
        if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
            pid_ = -1;
            throw std::runtime_error("the service ended before it listened");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
    throw std::runtime_error("the service did not listen on port 730");
}

ServiceProcess::~ServiceProcess() {
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
}

ServiceConnection::ServiceConnection() : fd_(connectToService()) {
    if (fd_ < 0) {
        throw std::runtime_error("cannot connect to the service");
    }
    // A 120-second receive timeout makes recv in post fail instead of blocking forever.
    const timeval patience{120, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
}

ServiceConnection::~ServiceConnection() { close(); }

void ServiceConnection::close() {
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

int ServiceConnection::post(const std::string& body, bool keepAlive) {
    const std::string request = "POST /getCredentials HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                "Content-Type: application/json\r\nConnection: " +
                                std::string(keepAlive ? "keep-alive" : "close") +
                                "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    // MSG_NOSIGNAL avoids SIGPIPE if the service closed the socket. A short send counts as no
    // answer.
    if (send(fd_, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
        return 0;
    }
    std::string received;
    for (;;) {
        char chunk[4096];
        const auto got = recv(fd_, chunk, sizeof chunk, 0);
        if (got <= 0) {
            break;
        }
        received.append(chunk, static_cast<std::size_t>(got));
        // Reading stops once the body is complete or the peer closes. Example: headers ending at
        // 100 with Content-Length: 20 need 124 bytes.
        const auto headerEnd = received.find("\r\n\r\n");
        const auto lengthAt = received.find("Content-Length: ");
        if (headerEnd != std::string::npos && lengthAt != std::string::npos && lengthAt < headerEnd &&
            received.size() >= headerEnd + 4 + std::stoul(received.substr(lengthAt + 16))) {
            break;
        }
    }
    if (received.rfind("HTTP/1.1 ", 0) != 0) {
        return 0;
    }
    // The three status digits follow "HTTP/1.1 ": "HTTP/1.1 404 Not Found" gives 404.
    return std::stoi(received.substr(9, 3));
}

}  // namespace vx::test
