#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "http_server/HttpServerMethod.h"
#include "http_server/IRequestObserver.h"
#include "vx/util/MemoryBudget.h"

namespace vx::rc {

namespace core {
class ServerCore;
class IoThreadHold;
using ByteScrubber = void (*)(void* bytes, std::size_t count) noexcept;
using StackScrubber = void (*)() noexcept;
}

// The local plain-HTTP server: one route per registered method, run on its own thread
// plus threadCount - 1 more I/O threads, with handlers on worker threads (as many as
// requests in flight, at most one per connection the cap allows). A handler that throws
// anything but ServerException gets its caller a bare 500. A finite maxRequestSize also bounds the header
// block and the memory all connections may hold for request bodies, and a request over it
// is answered 413; the largest size_t reads requests of any size. Large bodies are held
// against memoryBudget when given (shared with whatever else the process bounds), else
// against a budget of four maximum requests.
class HttpServer {
public:
    HttpServer(const std::string& address, uint16_t port, uint16_t threadCount, std::size_t maxRequestSize,
               std::shared_ptr<vx::util::MemoryBudget> memoryBudget = nullptr);
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    // Routes "/" + name for httpMethod to the handler, replacing an earlier one. Before run.
    void registerMethod(const std::shared_ptr<HttpServerMethod>& method, const std::string& name,
                        const std::string& httpMethod);
    // Bytes of requests read and answers written are handed to scrub once the server is done
    // with them (none by default). Before run.
    void scrubReleasedBytesWith(core::ByteScrubber scrub);
    // Called on an I/O thread after each request is parsed and handed on, where parsing left
    // pieces of it on the stack (nothing by default). The handler's own thread is the
    // handler's affair. Before run.
    void scrubParsingStackWith(core::StackScrubber scrub);
    // The stack each handler runs on, when a handler needs more than the default 256 KiB.
    // Before run.
    void runHandlersWithStackOf(std::size_t bytes);
    // Tells observer of every request's start and end, on the I/O threads. Before run.
    void reportRequestsTo(std::shared_ptr<IRequestObserver> observer);
    // Calls beat about every period from the I/O threads, each time only once every one of
    // them has taken a turn since the last: a stuck event loop stops the beats, a handler
    // busy on its worker does not. Before run.
    void beatWhileServing(std::chrono::milliseconds period, std::function<void()> beat);
    // Calls job about every period on one of the I/O threads. Before run.
    void repeatWhileServing(std::chrono::milliseconds period, std::function<void()> job);
    // For tests: holds every I/O thread, as a stuck event loop would, until the hold goes.
    std::unique_ptr<core::IoThreadHold> holdIoThreads();
    // Starts the server thread and returns at once. Once per object.
    void run();
    // Blocks until the server listens. A failed bind or listen is rethrown here as a
    // std::runtime_error naming the address, the port and the reason.
    void waitUntilStarted();
    // The port actually bound (useful with port 0); 0 until the server listens.
    uint16_t getListeningPort() const { return listeningPort_; }
    // Waits for the start, stops the server and joins its thread. Handlers still at work
    // are told to stop (a vault transfer gives up within about a second) and their answers
    // are dropped. Safe to repeat.
    void stop();

private:
    void serve();

    std::thread serverThread_;
    std::shared_ptr<core::ServerCore> server_;
    std::promise<void> started_;
    std::shared_future<void> startedFuture_;
    std::atomic<uint16_t> listeningPort_{0};
};

}  // namespace vx::rc
