#include "support/SilentNameServer.h"

#include <fcntl.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "support/Loopback.h"

namespace vx::test {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kDone = 0;
constexpr int kNamespacesDenied = 77;
constexpr int kSetupFailed = 78;

void check(bool ok, const std::string& what) {
    if (!ok) {
        throw std::runtime_error(what + ": " + std::strerror(errno));
    }
}

void writeWhole(int fd, const std::string& text) {
    std::size_t written = 0;
    while (written < text.size()) {
        const auto count = ::write(fd, text.data() + written, text.size() - written);
        if (count <= 0) {
            return;
        }
        written += static_cast<std::size_t>(count);
    }
}

// A file of this mount namespace only, over a system file.
void bindOver(const std::string& target, const std::string& directory, const std::string& name,
              const std::string& text) {
    const std::string path = directory + "/" + name;
    std::ofstream(path) << text;
    check(::mount(path.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) == 0, "bind " + target);
}

int silentServerSocket() {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    check(fd >= 0, "socket");
    const sockaddr_in address = loopbackAddress(53);
    check(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0, "bind 127.0.0.1:53");
    return fd;
}

[[noreturn]] void runChild(std::chrono::seconds resolverTimeout,
                           const std::function<std::string(SilentNameServer&)>& body, int report) {
    if (::unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) {
        _exit(kNamespacesDenied);
    }
    int server = -1;
    try {
        check(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0, "make / private");
        char directory[] = "/tmp/vx-silent-dns-XXXXXX";
        check(::mkdtemp(directory) != nullptr, "mkdtemp");
        bindOver("/etc/resolv.conf", directory, "resolv.conf",
                 "nameserver 127.0.0.1\noptions timeout:" + std::to_string(resolverTimeout.count()) +
                     " attempts:1\n");
        bindOver("/etc/nsswitch.conf", directory, "nsswitch.conf", "hosts: files dns\n");
        // The mounts hold the files; /tmp is the host's.
        ::unlink((std::string(directory) + "/resolv.conf").c_str());
        ::unlink((std::string(directory) + "/nsswitch.conf").c_str());
        ::rmdir(directory);
        check(bringLoopbackUp(), "loopback up");
        server = silentServerSocket();
    } catch (const std::exception& error) {
        writeWhole(report, error.what());
        _exit(kSetupFailed);
    }
    SilentNameServer silent(server);
    writeWhole(report, body(silent));
    // The body's leftovers (threads still resolving, say) end with the process.
    _exit(kDone);
}

}  // namespace

void SilentNameServer::dropQueries() {
    char query[512];
    while (::recv(socket_, query, sizeof query, MSG_DONTWAIT) > 0) {
    }
}

bool SilentNameServer::awaitQuery(std::chrono::milliseconds wait) {
    char query[512];
    pollfd readable{socket_, POLLIN, 0};
    if (::poll(&readable, 1, static_cast<int>(wait.count())) <= 0) {
        return false;
    }
    return ::recv(socket_, query, sizeof query, MSG_DONTWAIT) > 0;
}

bool bringLoopbackUp() {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return false;
    }
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    bool up = ::ioctl(fd, SIOCGIFFLAGS, &request) == 0;
    if (up) {
        request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
        up = ::ioctl(fd, SIOCSIFFLAGS, &request) == 0;
    }
    ::close(fd);
    return up;
}

IsolatedRun runWithSilentNameServer(std::chrono::seconds resolverTimeout,
                                    const std::function<std::string(SilentNameServer&)>& body,
                                    std::chrono::seconds timeLimit) {
    int pipeEnds[2];
    if (::pipe2(pipeEnds, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe failed");
    }
    const pid_t child = ::fork();
    if (child < 0) {
        throw std::runtime_error("fork failed");
    }
    if (child == 0) {
        ::close(pipeEnds[0]);
        runChild(resolverTimeout, body, pipeEnds[1]);
    }
    ::close(pipeEnds[1]);
    IsolatedRun run;
    const auto deadline = Clock::now() + timeLimit;
    char buffer[4096];
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        pollfd readable{pipeEnds[0], POLLIN, 0};
        if (left.count() <= 0 || ::poll(&readable, 1, static_cast<int>(left.count())) <= 0) {
            run.timedOut = true;
            ::kill(child, SIGKILL);
            break;
        }
        const auto count = ::read(pipeEnds[0], buffer, sizeof buffer);
        if (count <= 0) {
            break;
        }
        run.output.append(buffer, static_cast<std::size_t>(count));
    }
    ::close(pipeEnds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    if (WIFEXITED(status) && WEXITSTATUS(status) == kNamespacesDenied) {
        run.namespacesDenied = true;
    } else if (WIFEXITED(status) && WEXITSTATUS(status) == kSetupFailed) {
        run.setupError = run.output.empty() ? "setup failed" : run.output;
    }
    return run;
}

}  // namespace vx::test
