#pragma once

// Runs a piece of a test in a child process inside private network and mount namespaces of
// its own, where the loopback interface is up, names are looked up in /etc/hosts and then
// in DNS, and /etc/resolv.conf names one server on 127.0.0.1 that takes every query and
// never answers. Needs root (CAP_SYS_ADMIN); without it nothing runs.

#include <chrono>
#include <functional>
#include <string>

namespace vx::test {

// The never answering server, as the child sees it.
class SilentNameServer {
public:
    explicit SilentNameServer(int socket) : socket_(socket) {}
    // True once a query arrives within the wait.
    bool awaitQuery(std::chrono::milliseconds wait);
    // Forgets the queries that came so far.
    void dropQueries();

private:
    int socket_;
};

struct IsolatedRun {
    bool namespacesDenied = false;  // unshare was not permitted: nothing ran
    std::string setupError;         // the namespaces could not be prepared
    bool timedOut = false;          // the child was killed after the time limit
    std::string output;             // what the body returned
};

// The body runs in the child with the resolver's timeout per query; its text comes back.
IsolatedRun runWithSilentNameServer(std::chrono::seconds resolverTimeout,
                                    const std::function<std::string(SilentNameServer&)>& body,
                                    std::chrono::seconds timeLimit = std::chrono::seconds(120));

// Brings the loopback interface of the current network namespace up; false when it cannot.
bool bringLoopbackUp();

}  // namespace vx::test
