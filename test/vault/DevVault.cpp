/*
 * Starts a dev vault as a python3 child process for tests, learns its ports from the first line
 * the child prints, and lets tests read back the requests it recorded. The constructor writes the
 * fixture file, forks and execs the child with its stdout on a pipe, then parses the ready line.
 * The destructor kills and reaps the child. postGetCredentials is a bare HTTP/1.1 client for one
 * POST to /getCredentials on a loopback port.
 */
#include "DevVault.h"
#include "support/Loopback.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace vx::test {

namespace {

// Finds the quoted key followed by a colon and a space, then parses from just after it; the offset
// key.size() + 4 skips both quotes, the colon and the space. For key http_port and text
// {"http_port": 8200}, parsing starts at the 8 and returns 8200. A missing key also gives 0.
int readPort(const std::string& line, const std::string& key) {
    const auto at = line.find("\"" + key + "\": ");
    if (at == std::string::npos) {
        return 0;
    }
    return std::atoi(line.c_str() + at + key.size() + 4);  // "null" reads as 0
}

// The first line the child writes, or throws after a generous wait.
std::string readReadyLine(int fd) {
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // Polls in one-second slices so the 60-second deadline is checked even while the child writes
    // nothing. The text returned can run past the newline if the last chunk held more, which
    // readPort tolerates.
    while (line.find('\n') == std::string::npos) {
        pollfd waiting{fd, POLLIN, 0};
        if (std::chrono::steady_clock::now() > deadline || poll(&waiting, 1, 1000) < 0) {
            throw std::runtime_error("dev vault did not start");
        }
        char chunk[256];
        // POLLHUP is accepted too, so when the child exits, read returns 0 and the wait ends at
        // once instead of at the deadline.
        if ((waiting.revents & (POLLIN | POLLHUP)) != 0) {
            const auto got = read(fd, chunk, sizeof(chunk));
            if (got <= 0) {
                throw std::runtime_error("dev vault ended before it was ready");
            }
            line.append(chunk, static_cast<size_t>(got));
        }
    }
    return line;
}

sockaddr_in loopback(uint16_t port) { return loopbackAddress(port); }

}  // namespace

DevVault::DevVault(const std::string& workDir, const std::string& fixture, const std::string& caDir)
    : recordPath_(workDir + "/requests.jsonl") {
    const std::string fixturePath = workDir + "/fixture.json";
    std::ofstream(fixturePath) << fixture;
    std::vector<std::string> args = {"python3",     VX_DEV_VAULT, "--http-port", "0", "--fixture",
                                     fixturePath, "--record",   recordPath_};
    // The HTTPS listener is requested only when a TLS directory is given; otherwise the ready line
    // has no https_port and the port reads as 0.
    if (!caDir.empty()) {
        args.insert(args.end(), {"--https-port", "0", "--tls-dir", caDir});
    }
    int pipeFds[2];
    if (pipe(pipeFds) != 0) {
        throw std::runtime_error("pipe failed");
    }
    pid_ = fork();
    // In the child, stdout becomes the pipe's write end so the ready line reaches the parent. If
    // execvp fails, _exit(127) ends the child and the parent sees end of file.
    if (pid_ == 0) {
        dup2(pipeFds[1], STDOUT_FILENO);
        close(pipeFds[0]);
        close(pipeFds[1]);
        std::vector<char*> argv;
        for (auto& arg : args) {
            argv.push_back(arg.data());
        }
        argv.push_back(nullptr);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    // The parent must drop its copy of the write end, or the pipe never reaches end of file when
    // the child dies and the wait runs to the deadline.
    close(pipeFds[1]);
    std::string line;
    try {
        line = readReadyLine(pipeFds[0]);
    } catch (...) {
        close(pipeFds[0]);
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        throw;
    }
    close(pipeFds[0]);
    httpPort_ = static_cast<uint16_t>(readPort(line, "http_port"));
    httpsPort_ = static_cast<uint16_t>(readPort(line, "https_port"));
}

DevVault::~DevVault() {
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
}

// Rereads the whole record file on each call, so it shows every request the child has written so
// far.
std::string DevVault::recordText() const {
    std::ifstream file(recordPath_);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

std::vector<std::string> DevVault::recordedRequests() const {
    std::vector<std::string> lines;
    std::istringstream text(recordText());
    // getline drops each newline, so a final newline leaves no empty trailing element.
    for (std::string line; std::getline(text, line);) {
        lines.push_back(line);
    }
    return lines;
}

HttpAnswer postGetCredentials(uint16_t port, const std::string& body) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    // SO_RCVTIMEO makes a stalled recv return -1, which ends the read loop.
    const timeval patience{120, 0};  // far above any bound a test injects
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof(patience));
    const auto address = loopback(port);
    if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
        close(fd);
        throw std::runtime_error("cannot connect to the service");
    }
    const std::string request = "POST /getCredentials HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                "Content-Type: application/json\r\nConnection: close\r\nContent-Length: " +
                                std::to_string(body.size()) + "\r\n\r\n" + body;
    send(fd, request.data(), request.size(), MSG_NOSIGNAL);

    std::string received;
    HttpAnswer answer;
    for (;;) {
        char chunk[4096];
        const auto got = recv(fd, chunk, sizeof(chunk), 0);
        if (got <= 0) {
            break;
        }
        received.append(chunk, static_cast<size_t>(got));
        // Content-Length is honoured only once the header is complete and only if it appears
        // before the header's end. The 16 skips "Content-Length: "; with the header ending at
        // index 100 and a length of 20, reading stops once 124 bytes are held.
        const auto headerEnd = received.find("\r\n\r\n");
        if (headerEnd == std::string::npos) {
            continue;
        }
        const auto lengthAt = received.find("Content-Length: ");
        if (lengthAt != std::string::npos && lengthAt < headerEnd) {
            const auto length = std::stoul(received.substr(lengthAt + 16));
            if (received.size() >= headerEnd + 4 + length) {
                break;
            }
        }
    }
    close(fd);
    const auto headerEnd = received.find("\r\n\r\n");
    // A reply that does not start with HTTP/1.1 or lacks a complete header gives status 0 and an
    // empty body.
    if (received.rfind("HTTP/1.1 ", 0) != 0 || headerEnd == std::string::npos) {
        return answer;  // status 0: no answer
    }
    // Index 9 is just past "HTTP/1.1 ", where the three status digits sit. The body is all text
    // after the blank line, which can be short if the loop ended on a close or timeout.
    answer.status = std::stoi(received.substr(9, 3));
    answer.body = received.substr(headerEnd + 4);
    return answer;
}

}  // namespace vx::test
