#include "startup/ServiceRun.h"
#include "support/Loopback.h"
#include "support/SilentNameServer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

namespace vx::test::startup {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kLauncherDone = 0;
constexpr int kLauncherNamespacesDenied = 77;
constexpr int kLauncherSetupFailed = 78;
constexpr uint16_t kServicePort = 730;
constexpr auto kPollStep = std::chrono::milliseconds(25);
// The launcher's own limit kills the service; this one only catches a stuck launcher.
constexpr auto kLauncherGrace = std::chrono::seconds(30);

// The launcher leaves its findings beside the service's working directory content.
struct RunFiles {
    explicit RunFiles(const std::string& work)
        : out(work + "/service.out"),
          err(work + "/service.err"),
          response(work + "/service.response"),
          result(work + "/service.result"),
          notices(work + "/service.notices"),
          peak(work + "/service.peak"),
          setupError(work + "/service.setup-error") {}
    std::string out, err, response, result, notices, peak, setupError;
};

std::string readWhole(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void writeWhole(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out) {
        throw std::runtime_error("cannot write " + path);
    }
}

void check(bool ok, const std::string& what) {
    if (!ok) {
        throw std::runtime_error(what + ": " + std::strerror(errno));
    }
}

sockaddr_in servicePortAddress() { return loopbackAddress(kServicePort); }

// Taken before the service starts and kept by the launcher; close-on-exec keeps it out of
// the service itself.
int holdServicePort() {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    check(fd >= 0, "socket");
    const sockaddr_in address = servicePortAddress();
    check(bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0, "bind 730");
    check(listen(fd, 1) == 0, "listen 730");
    return fd;
}

// The agent's directories are replaced inside this mount namespace only.
void prepareFileSystem(const ServiceSetup& setup) {
    check(mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0, "make / private");
    check(mount("tmpfs", "/var/lib", "tmpfs", 0, "mode=0755") == 0, "tmpfs /var/lib");
    if (setup.identityJson) {
        fs::create_directories("/var/lib/vx-agent");
        writeWhole("/var/lib/vx-agent/identity.json", *setup.identityJson);
    }
    check(mount("tmpfs", "/usr/local/bin", "tmpfs", 0, "mode=0755") == 0, "tmpfs /usr/local/bin");
    check(symlink(RECORDING_UPLOADER, "/usr/local/bin/vx-minidump-uploader") == 0, "uploader link");
}

sockaddr_un notifyAddress(const std::string& name, socklen_t& length) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (name.empty() || name.size() >= sizeof(address.sun_path)) {
        throw std::runtime_error("unusable notify socket name " + name);
    }
    std::memcpy(address.sun_path, name.data(), name.size());
    if (name[0] == '@') {
        address.sun_path[0] = '\0';
    }
    length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
    return address;
}

int bindNotifySocket(const std::string& name) {
    const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    check(fd >= 0, "socket AF_UNIX");
    socklen_t length = 0;
    const sockaddr_un address = notifyAddress(name, length);
    check(bind(fd, reinterpret_cast<const sockaddr*>(&address), length) == 0, "bind " + name);
    return fd;
}

// Every datagram waiting on the socket, each followed by a line feed.
std::string drainNotices(int fd) {
    std::string notices;
    char buffer[4096];
    ssize_t count = 0;
    while ((count = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT)) >= 0) {
        notices.append(buffer, static_cast<size_t>(count)).push_back('\n');
    }
    return notices;
}

// Waits for the first notice (or the service's end, or the deadline).
std::string awaitNotice(int fd, pid_t service, Clock::time_point deadline, int& status, bool& ended) {
    while (Clock::now() < deadline) {
        std::string notices = drainNotices(fd);
        if (!notices.empty()) {
            return notices;
        }
        if (waitpid(service, &status, WNOHANG) == service) {
            ended = true;
            return {};
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return {};
}

[[noreturn]] void execService(const ServiceSetup& setup, const RunFiles& files) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);  // never outlives a launcher killed for hanging
    const int in = open("/dev/null", O_RDONLY);
    const int out = open(files.out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int err = open(files.err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (in < 0 || out < 0 || err < 0 || dup2(in, 0) < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0 ||
        chdir(setup.workDirectory.c_str()) != 0) {
        _exit(127);
    }
    for (const auto& variable : setup.environment) {
        putenv(const_cast<char*>(variable.c_str()));
    }
    if (!setup.notifySocket.empty()) {
        setenv("NOTIFY_SOCKET", setup.notifySocket.c_str(), 1);
    }
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(VAULT_ACCESSOR));
    for (const auto& argument : setup.arguments) {
        argv.push_back(const_cast<char*>(argument.c_str()));
    }
    argv.push_back(nullptr);
    execv(VAULT_ACCESSOR, argv.data());
    _exit(127);
}

int connectToService() { return connectToLoopback(kServicePort); }

std::string exchange(int fd, const std::string& body) {
    const std::string request =
        "POST /getCredentials HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
        "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    timeval timeout{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
        return "";
    }
    std::string response;
    char buffer[4096];
    ssize_t count = 0;
    while ((count = recv(fd, buffer, sizeof buffer, 0)) > 0) {
        response.append(buffer, static_cast<size_t>(count));
    }
    return response;
}

// The bodies on fd and on further connections of their own, all at once; the answers in
// connection order.
std::string exchangeAtOnce(int fd, const std::string& body, int connections) {
    std::vector<int> fds{fd};
    for (int i = 1; i < connections; ++i) {
        fds.push_back(connectToService());
    }
    std::vector<std::string> answers(fds.size());
    std::vector<std::thread> senders;
    for (std::size_t i = 0; i < fds.size(); ++i) {
        senders.emplace_back([&, i] {
            if (fds[i] >= 0) {
                answers[i] = exchange(fds[i], body);
            }
        });
    }
    std::string all;
    for (std::size_t i = 0; i < fds.size(); ++i) {
        senders[i].join();
        all += answers[i];
        if (i != 0 && fds[i] >= 0) {
            close(fds[i]);
        }
    }
    return all;
}

// The peak resident memory of a process so far (VmHWM), in KiB; -1 when unknown.
long peakResidentKiB(pid_t process) {
    std::ifstream status("/proc/" + std::to_string(process) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmHWM:", 0) == 0) {
            return std::stol(line.substr(6));
        }
    }
    return -1;
}

// Waits for the service to end until the deadline; false when it is still running.
bool waitUntil(pid_t service, Clock::time_point deadline, int& status) {
    while (true) {
        const pid_t ended = waitpid(service, &status, WNOHANG);
        if (ended == service) {
            return true;
        }
        if (Clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(kPollStep);
    }
}

// Waits until the service accepts a connection (or ends, or the deadline passes).
int waitForListening(pid_t service, Clock::time_point deadline, int& status, bool& ended) {
    while (Clock::now() < deadline) {
        const int fd = connectToService();
        if (fd >= 0) {
            return fd;
        }
        if (waitpid(service, &status, WNOHANG) == service) {
            ended = true;
            return -1;
        }
        std::this_thread::sleep_for(kPollStep);
    }
    return -1;
}

int launch(const ServiceSetup& setup, const RunFiles& files) {
    if (unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) {
        return kLauncherNamespacesDenied;
    }
    int portHolder = -1;
    int notifyFd = -1;
    try {
        check(vx::test::bringLoopbackUp(), "loopback up");
        prepareFileSystem(setup);
        if (setup.holdServicePort) {
            portHolder = holdServicePort();
        }
        if (!setup.notifySocket.empty()) {
            notifyFd = bindNotifySocket(setup.notifySocket);
        }
    } catch (const std::exception& e) {
        writeWhole(files.setupError, e.what());
        return kLauncherSetupFailed;
    }

    const auto started = Clock::now();
    const auto deadline = started + setup.timeLimit;
    const pid_t service = fork();
    if (service < 0) {
        writeWhole(files.setupError, "fork failed");
        return kLauncherSetupFailed;
    }
    if (service == 0) {
        execService(setup, files);
    }

    int status = 0;
    bool ended = false;
    std::string notices;
    bool acceptingAtNotice = false;
    if (setup.then == Then::ReadyThenTerminate && notifyFd >= 0) {
        notices = awaitNotice(notifyFd, service, deadline, status, ended);
        if (!notices.empty()) {
            const int fd = connectToService();
            acceptingAtNotice = fd >= 0;
            if (fd >= 0) {
                close(fd);
            }
            kill(service, SIGTERM);
        }
    } else if (setup.then != Then::WaitForExit) {
        const int fd = waitForListening(service, deadline, status, ended);
        if (fd >= 0) {
            if (setup.then == Then::RequestThenTerminate) {
                writeWhole(files.response, exchangeAtOnce(fd, setup.requestBody, setup.requestsAtOnce));
                writeWhole(files.peak, std::to_string(peakResidentKiB(service)));
            }
            close(fd);
            kill(service, setup.then == Then::Crash ? SIGSEGV : SIGTERM);
        }
    }
    bool timedOut = false;
    if (!ended && !waitUntil(service, deadline, status)) {
        timedOut = true;
        kill(service, SIGKILL);
        waitpid(service, &status, 0);
    }
    const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started);
    if (portHolder >= 0) {
        close(portHolder);
    }
    if (notifyFd >= 0) {
        notices += drainNotices(notifyFd);
        close(notifyFd);
    }
    writeWhole(files.notices, notices);
    writeWhole(files.result, std::to_string(status) + " " + std::to_string(timedOut ? 1 : 0) + " " +
                                 std::to_string(millis.count()) + " " + std::to_string(acceptingAtNotice ? 1 : 0));
    return kLauncherDone;
}

bool unsharePermitted() {
    const pid_t child = fork();
    if (child == 0) {
        _exit(unshare(CLONE_NEWNET | CLONE_NEWNS) == 0 ? 0 : 1);
    }
    int status = 0;
    return child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The kernel lists only mounts reachable from this process's root, so "/" is listed exactly
// when the root is a mount point.
bool rootIsMountPoint() {
    std::ifstream mounts("/proc/self/mountinfo");
    if (!mounts) {
        return true;  // cannot tell: a failing mount says so in the run itself
    }
    for (std::string line; std::getline(mounts, line);) {
        std::istringstream fields(line);
        std::string id, parent, device, root, mountPoint;
        if (fields >> id >> parent >> device >> root >> mountPoint && mountPoint == "/") {
            return true;
        }
    }
    return false;
}

}  // namespace

std::string privateNamespacesUnavailable() {
    static const std::string reason = []() -> std::string {
        if (!unsharePermitted()) {
            return "unshare(CLONE_NEWNET | CLONE_NEWNS) is not permitted here; the service runs only in "
                   "private namespaces (run as root)";
        }
        if (!rootIsMountPoint()) {
            return "/ is not a mount point here (a chroot into a plain directory?): the agent's directories "
                   "are replaced under a private copy of /, which needs one (bind-mount the root onto itself)";
        }
        return "";
    }();
    return reason;
}

ServiceRun runService(const ServiceSetup& setup) {
    const RunFiles files(setup.workDirectory);
    const pid_t launcher = fork();
    if (launcher < 0) {
        throw std::runtime_error("fork failed");
    }
    if (launcher == 0) {
        int code = kLauncherSetupFailed;
        try {
            code = launch(setup, files);
        } catch (...) {
        }
        _exit(code);
    }

    ServiceRun run;
    int launcherStatus = 0;
    if (!waitUntil(launcher, Clock::now() + setup.timeLimit + kLauncherGrace, launcherStatus)) {
        kill(launcher, SIGKILL);
        waitpid(launcher, &launcherStatus, 0);
        run.setupError = "the launcher hung";
        return run;
    }
    const int code = WIFEXITED(launcherStatus) ? WEXITSTATUS(launcherStatus) : -1;
    if (code == kLauncherNamespacesDenied) {
        run.namespacesDenied = true;
        return run;
    }
    if (code != kLauncherDone) {
        run.setupError = "launcher status " + std::to_string(code) + ": " + readWhole(files.setupError);
        return run;
    }
    std::istringstream result(readWhole(files.result));
    int timedOut = 0;
    long millis = 0;
    int accepting = 0;
    result >> run.waitStatus >> timedOut >> millis >> accepting;
    run.acceptingAtNotice = accepting != 0;
    run.notices = readWhole(files.notices);
    run.timedOut = timedOut != 0;
    run.seconds = static_cast<double>(millis) / 1000.0;
    run.out = readWhole(files.out);
    run.err = readWhole(files.err);
    run.response = readWhole(files.response);
    if (const std::string peak = readWhole(files.peak); !peak.empty()) {
        run.peakResidentKiB = std::stol(peak);
    }
    return run;
}

}  // namespace vx::test::startup
