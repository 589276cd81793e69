// Local callers that try to make the service hold too much: huge bodies, many large bodies at
// once, a document of countless tiny values, more connections than descriptors. The service
// must stay small, answer the usual request meanwhile and spin no CPU.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "FakeVault.h"
#include "LocalService.h"
#include "ProcessFigures.h"
#include "support/Loopback.h"

namespace {

using namespace std::chrono_literals;
using vx::test::Caller;
using vx::test::credentialsRequest;
using vx::test::FakeVault;
using vx::test::LocalService;
using vx::test::VaultConnection;

constexpr char value[] = "hostile-test-73c2";
constexpr std::size_t MiB = 1024 * 1024;

class HostileCallerTest : public ::testing::Test {
protected:
    // The usual request, on a connection of its own; returns how long the answer took.
    std::chrono::steady_clock::duration expectServes() {
        const auto start = std::chrono::steady_clock::now();
        const auto answer = service.post(credentialsRequest(vault.url(), R"(["s"])"));
        EXPECT_EQ(answer.status, 200);
        EXPECT_EQ(answer.body, std::string("{\"data\":{\"s\":\"") + value + "\"}}\n");
        return std::chrono::steady_clock::now() - start;
    }

    FakeVault vault{[](VaultConnection& c) { FakeVault::answerAll(c, 200, value); }};
    LocalService service{20s};
};

std::string chunk(std::size_t size) {
    char line[32];
    std::snprintf(line, sizeof line, "%zx\r\n", size);
    return line + std::string(size, 'x') + "\r\n";
}

TEST_F(HostileCallerTest, HugeBodiesAreRefusedWithoutBeingRead) {
    struct Case {
        const char* name;
        std::string head, block;
    };
    const Case cases[] = {
        {"declared 1 GiB", "POST /getCredentials HTTP/1.1\r\nHost: x\r\nContent-Length: 1073741824\r\n\r\n",
         std::string(MiB, 'x')},
        {"chunked 1 GiB", "POST /getCredentials HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n", chunk(MiB)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Caller caller(service.port());
        // The body goes out from its own thread until the service stops taking it.
        std::thread sender([&] {
            if (caller.send(c.head)) {
                for (int i = 0; i < 1024 && caller.send(c.block); ++i) {
                }
            }
        });
        const auto answer = caller.readAnswer(60s);
        EXPECT_EQ(answer.status, 413);
        EXPECT_EQ(answer.body, "");
        EXPECT_TRUE(caller.waitForClose(60s));
        sender.join();
        expectServes();
    }
    if (vx::test::kMemoryIsMeaningful) {
        EXPECT_LT(vx::test::peakResidentMiB(), 100) << "a refused body was held";
    }
}

TEST_F(HostileCallerTest, ManyLargeBodiesAtOnceStayWithinTheBudget) {
    constexpr int kCallers = 40;
    constexpr std::size_t kBody = 6 * MiB;
    const std::string head = "POST /getCredentials HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(kBody) +
                             "\r\n\r\n";
    const std::string part(MiB, 'x');
    std::vector<std::unique_ptr<Caller>> callers;
    for (int i = 0; i < kCallers; ++i) {
        callers.push_back(std::make_unique<Caller>(service.port()));
        ASSERT_TRUE(callers.back()->connected());
        // Header and the first part only, so each admitted body holds its share meanwhile.
        // Sent from here, these fit in the socket buffers whether read or not.
        ASSERT_TRUE(callers.back()->send(head + std::string(64 * 1024, 'x')));
    }
    std::this_thread::sleep_for(500ms);
    EXPECT_LT(expectServes(), 5s) << "the usual request waited behind the large bodies";

    std::vector<std::thread> senders;
    for (auto& caller : callers) {
        senders.emplace_back([&caller, &part] {
            caller->send(part.substr(0, part.size() - 64 * 1024));
            for (std::size_t sent = MiB; sent < kBody; sent += part.size()) {
                caller->send(part);
            }
        });
    }
    for (auto& caller : callers) {
        EXPECT_EQ(caller->readAnswer(120s).status, 400);  // not JSON
    }
    for (auto& sender : senders) {
        sender.join();
    }
    if (vx::test::kMemoryIsMeaningful) {
        // 240 MiB were sent; the budget holds four 8 MiB requests at a time.
        EXPECT_LT(vx::test::peakResidentMiB(), 128);
    }
    expectServes();
}

TEST_F(HostileCallerTest, TricklingChunkedCallersHoldTheBudgetOnlyBriefly) {
    // Four callers send 7 MiB of a chunked body at once (the whole budget between them), then a
    // byte a second; before, each held 8 MiB from its header on, for 300 s.
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> tricklers;
    std::vector<std::chrono::steady_clock::duration> heldFor(4);
    for (auto& held : heldFor) {
        tricklers.emplace_back([this, &held, start] {
            Caller caller(service.port());
            caller.send("POST /getCredentials HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" + chunk(7 * MiB));
            // Sending fails once the service has closed the connection.
            for (int second = 0; second < 60 && caller.send(chunk(1)); ++second) {
                std::this_thread::sleep_for(1s);
            }
            held = std::chrono::steady_clock::now() - start;
        });
    }
    std::this_thread::sleep_for(1s);
    EXPECT_LT(expectServes(), 5s) << "the usual request waited behind the trickling callers";
    EXPECT_EQ(service.post(std::string(6 * MiB, 'x')).status, 400);  // read whole, not JSON
    EXPECT_LT(std::chrono::steady_clock::now() - start, 30s) << "a large body waited too long";
    for (auto& trickler : tricklers) {
        trickler.join();
    }
    for (const auto& held : heldFor) {
        // 10 s plus 1 s per MiB received.
        EXPECT_LT(held, 30s);
    }
}

TEST_F(HostileCallerTest, CountlessTinyJsonValuesAreRefusedBeforeParsing) {
    std::string zeros = "[0";
    while (zeros.size() < 7 * MiB) {
        zeros += ",0";
    }
    zeros += "]";
    // The reader skips comments; the count must not skip more than it does.
    const struct {
        const char* name;
        std::string body;
    } cases[] = {
        {"ids", credentialsRequest(vault.url(), zeros)},
        {"behind a line comment holding a quote", "// \"\n" + zeros},
        {"behind a block comment holding a quote", "/* \" */" + zeros},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto answer = service.post(c.body);
        EXPECT_EQ(answer.status, 413);
        EXPECT_EQ(answer.body, "{\"error\":{\"message\":\"Request body too large\"}}\n");
    }
    if (vx::test::kMemoryIsMeaningful) {
        // Parsed, these three and a half million values would take about 370 MiB.
        EXPECT_LT(vx::test::peakResidentMiB(), 100);
    }
    // A long list of a sane size is still read.
    std::string many = "[\"s\"";
    for (int i = 0; i < 999; ++i) {
        many += ",\"s\"";
    }
    EXPECT_EQ(service.post(credentialsRequest(vault.url(), many + "]")).status, 200);
    expectServes();
}

TEST_F(HostileCallerTest, NestingPastTheReadersDepthIsInvalidJson) {
    struct Row {
        std::string body;
        int status;
        const char* message;
    };
    // The deepest document the reader takes still fits the stack of the thread that parses it.
    // Every bracket counts as a value, so very deep nesting is past the value limit.
    const Row rows[] = {
        {std::string(1000, '[') + std::string(1000, ']'), 400, "Invalid request data"},
        {std::string(1001, '['), 400, "Invalid JSON request body"},
        {std::string(100000, '['), 413, "Request body too large"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.body.size());
        const auto answer = service.post(row.body);
        EXPECT_EQ(answer.status, row.status);
        EXPECT_EQ(answer.body, std::string("{\"error\":{\"message\":\"") + row.message + "\"}}\n");
        expectServes();
    }
}

std::size_t openDescriptors() {
    std::size_t count = 0;
    if (DIR* dir = opendir("/proc/self/fd")) {
        while (readdir(dir) != nullptr) {
            ++count;
        }
        closedir(dir);
    }
    return count;  // with ".", ".." and the directory's own descriptor: a little over
}

TEST_F(HostileCallerTest, OutOfDescriptorsTheServiceIdlesAndThenServesAgain) {
    if (!vx::test::kDescriptorsAreOurs) {
        GTEST_SKIP() << "the sanitizer's runtime needs descriptors of its own";
    }
    // Sockets made while descriptors are plentiful; connecting them takes none, so they can
    // queue up once the service has none left to accept them with.
    std::vector<int> idle;
    for (int i = 0; i < 200; ++i) {
        idle.push_back(::socket(AF_INET, SOCK_STREAM, 0));
        ASSERT_GE(idle.back(), 0);
    }
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    rlimit lowered = saved;
    lowered.rlim_cur = openDescriptors() + 8;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0);

    const sockaddr_in address = vx::test::loopbackAddress(service.port());
    for (const int fd : idle) {
        EXPECT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    }
    std::this_thread::sleep_for(500ms);
    const double before = vx::test::cpuSeconds();
    std::this_thread::sleep_for(3s);
    const double used = vx::test::cpuSeconds() - before;

    for (const int fd : idle) {
        ::close(fd);
    }
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
    EXPECT_LT(used, 0.3) << "CPU seconds spent in 3 s while out of descriptors";
    EXPECT_LT(expectServes(), 10s);
}

}  // namespace
