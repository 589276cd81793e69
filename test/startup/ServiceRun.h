#pragma once

// Runs the real vx-vault-accessor in its own network and mount namespaces, so port 730 and
// the agent's files are private to that run:
//   - the loopback interface is up, 127.0.0.1:730 is free unless `holdServicePort` asks a
//     listener to take it first;
//   - /var/lib is an empty tmpfs holding only the identity file the setup gives;
//   - /usr/local/bin is an empty tmpfs holding vx-minidump-uploader, the recording stand-in,
//     which appends its command lines to "calls.txt" in the working directory.
// The service runs in `workDirectory` with standard output and error captured; a hard time
// limit kills it with SIGKILL when it does not end by itself. With `notifySocket` the launcher
// listens on that datagram socket (a path, or an abstract name after '@') and names it to the
// service in $NOTIFY_SOCKET, as systemd does for a Type=notify unit.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace vx::test::startup {

// What happens once the service was started.
enum class Then {
    WaitForExit,           // nothing: it should end by itself
    RequestThenTerminate,  // once it listens: one POST /getCredentials, then SIGTERM
    ReadyThenTerminate,    // once a notice arrives on notifySocket: one connect, then SIGTERM
    Crash,                 // once it listens: SIGSEGV from outside
};

struct ServiceSetup {
    std::string workDirectory;
    std::vector<std::string> arguments;       // after the program name
    std::vector<std::string> environment;     // NAME=value added to the service's environment
    std::optional<std::string> identityJson;  // /var/lib/vx-agent/identity.json; none: no file
    bool holdServicePort = false;
    std::string requestBody = "{}";  // of RequestThenTerminate
    int requestsAtOnce = 1;          // RequestThenTerminate: connections sending it side by side
    std::string notifySocket;        // none when empty
    Then then = Then::WaitForExit;
    std::chrono::seconds timeLimit{60};
};

struct ServiceRun {
    bool namespacesDenied = false;  // unshare was not permitted: nothing ran
    std::string setupError;         // the run could not be prepared (empty when it was)
    int waitStatus = 0;             // raw status of the service process
    bool timedOut = false;          // killed after the time limit
    double seconds = 0;             // from start to end of the service process
    std::string out;
    std::string err;
    std::string response;  // raw answers to the requests of RequestThenTerminate, one after another
    long peakResidentKiB = -1;  // RequestThenTerminate: the service's VmHWM once answered
    std::string notices;   // every datagram on notifySocket, each followed by a line feed
    bool acceptingAtNotice = false;  // ReadyThenTerminate: port 730 took a connection right then
};

// Why the service cannot be run here, or empty when it can: unshare(CLONE_NEWNET | CLONE_NEWNS)
// must be permitted (root), and / must be a mount point, because the agent's directories are
// replaced under a private copy of it (a chroot into a plain directory is not one).
std::string privateNamespacesUnavailable();

ServiceRun runService(const ServiceSetup& setup);

}  // namespace vx::test::startup
