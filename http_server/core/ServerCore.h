#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "http_server/IRequestObserver.h"
#include "http_server/core/ConnectionRegistry.h"
#include "http_server/core/Heartbeat.h"
#include "http_server/core/IoThreadHold.h"
#include "http_server/core/Listener.h"
#include "vx/util/MemoryBudget.h"
#include "http_server/core/ResourceMap.h"
#include "http_server/core/WorkerPool.h"

namespace vx::rc::core {

// Overwrites bytes the server is done with; given by the owner, who knows what they held.
using ByteScrubber = void (*)(void* bytes, std::size_t count) noexcept;
// Overwrites the calling thread's stack below its caller; given by the owner likewise.
using StackScrubber = void (*)() noexcept;

struct ServerSettings {
    std::string address;
    uint16_t port = 0;
    // Threads that run the I/O context, the one calling start included.
    uint16_t threadPoolSize = 1;
    // The largest request accepted; the largest size_t means no limit at all (and then
    // neither the header limit nor the request memory budget below applies).
    std::size_t maxRequestSize = 0;
    // Bytes of large request bodies held at once across all connections; 0: four times
    // maxRequestSize.
    std::size_t requestMemoryBudget = 0;
    // A budget shared with the process's other holders of large buffers; null: one of the
    // server's own, of requestMemoryBudget bytes.
    std::shared_ptr<vx::util::MemoryBudget> sharedBudget = nullptr;
    // Connections held at once; 0: what the descriptor limit leaves room for at start, at
    // most kMaxConnections.
    std::size_t maxConnections = 0;
    // Called on a connection's read bytes once parsed or dropped, and on a written answer
    // before its storage goes; null: left as they are.
    ByteScrubber scrubReleasedBytes = nullptr;
    // Called on an I/O thread once a request was parsed and handed to its route: parsing
    // left pieces of it on that thread's stack. Null: nothing is called.
    StackScrubber scrubParsingStack = nullptr;
    // Told of every request's start and end; null: nobody is.
    std::shared_ptr<IRequestObserver> requestObserver = nullptr;
};

// With a finite maximum, the header block may take at most this much of it: each of up to
// kMaxConnections connections may hold one without asking the budget.
constexpr std::size_t kHeaderLimit = 32 * 1024;

// The plain HTTP/1.1 server under HttpServer: routes, connections and the I/O threads.
// Create it through std::make_shared; responses and sessions refer back to it weakly.
class ServerCore : public std::enable_shared_from_this<ServerCore> {
public:
    explicit ServerCore(ServerSettings settings);
    ~ServerCore();
    ServerCore(const ServerCore&) = delete;
    ServerCore& operator=(const ServerCore&) = delete;

    // Only before start.
    ResourceMap& resources() { return resources_; }
    void setByteScrubber(ByteScrubber scrub) { settings_.scrubReleasedBytes = scrub; }
    void setStackScrubber(StackScrubber scrub) { settings_.scrubParsingStack = scrub; }
    void setWorkerStackBytes(std::size_t bytes);
    void setRequestObserver(std::shared_ptr<IRequestObserver> observer) {
        settings_.requestObserver = std::move(observer);
    }
    // Calls beat about every period on an I/O thread once every I/O thread has taken a turn
    // since the last beat (Heartbeat); with allThreads false, once any has.
    void addHeartbeat(std::chrono::milliseconds period, std::function<void()> beat, bool allThreads);

    // Binds, listens, posts onStart(bound port), runs the I/O context on this thread and
    // threadPoolSize - 1 more, and returns once stopped, with every connection closed.
    // A failed bind or listen throws boost::system::system_error.
    void start(const std::function<void(unsigned short)>& onStart);
    // Safe from any thread. start returns once the I/O threads are done and the routes
    // still at work have been told to stop and have ended; their answers are dropped.
    void stop();

    // True once start has begun listening; before that no answer can be delivered.
    bool isStarted() const { return started_; }
    // For tests: every I/O thread held, as if the event loop were stuck, until the hold goes.
    std::unique_ptr<IoThreadHold> holdIoThreads();

    const ServerSettings& settings() const { return settings_; }
    std::size_t maxRequestSize() const { return settings_.maxRequestSize; }
    bool limitsRequests() const;
    // Null when requests are not limited.
    const std::shared_ptr<vx::util::MemoryBudget>& requestBudget() const { return requestBudget_; }
    ConnectionRegistry& connections() { return connections_; }
    // Where routes run, off the I/O threads.
    WorkerPool& workers() { return workers_; }

private:
    void runIoContext();
    // The threads that run the I/O context, the one calling start included.
    std::size_t ioThreads() const;

    ServerSettings settings_;
    std::shared_ptr<vx::util::MemoryBudget> requestBudget_;
    // Outlives everything below that does I/O on it.
    boost::asio::io_context ioContext_;
    ResourceMap resources_;
    ConnectionRegistry connections_;
    Listener listener_;
    std::atomic<bool> started_{false};
    // Set before start; they stop before the I/O threads do.
    std::vector<std::unique_ptr<Heartbeat>> heartbeats_;
    // Ends first: its jobs hold sessions, which post to the I/O context and read routes.
    WorkerPool workers_;
};

}  // namespace vx::rc::core
