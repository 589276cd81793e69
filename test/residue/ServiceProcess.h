#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace vx::test {

// The real service as a child process on 127.0.0.1:730 of the caller's network namespace,
// killed (SIGKILL) when this object goes.
class ServiceProcess {
public:
    ServiceProcess(const std::string& executable, const std::vector<std::string>& arguments,
                   const std::string& workDirectory);
    ~ServiceProcess();
    ServiceProcess(const ServiceProcess&) = delete;
    ServiceProcess& operator=(const ServiceProcess&) = delete;

    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
};

// Brings up loopback in a fresh network namespace of this process, so port 730 is ours.
// False when namespaces are not permitted here.
bool enterPrivateNetwork();

// One POST /getCredentials on a connection of its own; the connection stays open until
// the object goes, so a test can leave it idle after the answer.
class ServiceConnection {
public:
    ServiceConnection();
    ~ServiceConnection();
    ServiceConnection(const ServiceConnection&) = delete;
    ServiceConnection& operator=(const ServiceConnection&) = delete;

    // Sends the request and reads one whole answer; returns its status (0: none).
    int post(const std::string& body, bool keepAlive);
    void close();

private:
    int fd_ = -1;
};

}  // namespace vx::test
