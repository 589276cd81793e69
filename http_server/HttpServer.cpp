#include "http_server/HttpServer.h"

#include <stdexcept>
#include <utility>
#include <vector>

#include <boost/beast/http/fields.hpp>

#include "http_server/HttpRequest.h"
#include "http_server/ServerException.h"
#include "http_server/core/Request.h"
#include "http_server/core/Response.h"
#include "http_server/core/ServerCore.h"

namespace vx::rc {
namespace {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

constexpr int32_t kInternalServerError = 500;
constexpr char kInternalServerErrorBody[] = "Internal Server Error";

// Copies the answer and queues its write on the connection's strand, never writing inline.
// Does nothing once the server is gone.
HttpServerMethod::ResponseCallback makeResponseCallback(std::weak_ptr<core::ServerCore> server,
                                                        std::shared_ptr<core::Response> response) {
    return [server = std::move(server), response = std::move(response)](const IHttpResponse& answer) {
        const auto alive = server.lock();
        if (!alive || !alive->isStarted()) {
            return;
        }
        boost::beast::http::fields fields;
        for (const auto& [name, value] : answer.getHeaders()) {
            fields.insert(name, value);
        }
        response->write(answer.getStatusCode(), answer.getBody(), fields, answer.takeBodyMemory());
    };
}

// Runs on a worker thread, which may wait on the handler for as long as it takes.
core::RequestHandler makeRoute(std::weak_ptr<core::ServerCore> server, std::shared_ptr<HttpServerMethod> method) {
    return [server = std::move(server), method = std::move(method)](const std::shared_ptr<core::Response>& response,
                                                                   const std::shared_ptr<core::Request>& request) {
        const HttpRequest httpRequest(request);
        try {
            method->execute(httpRequest, makeResponseCallback(server, response));
        } catch (const ServerException& error) {
            response->write(error.getStatusCode(), error.what(), {});
        } catch (...) {
            // No caller is left without an answer; the handler logs what it knows.
            response->write(kInternalServerError, kInternalServerErrorBody, {});
        }
    };
}

}  // namespace

HttpServer::HttpServer(const std::string& address, uint16_t port, uint16_t threadCount, std::size_t maxRequestSize,
                       std::shared_ptr<vx::util::MemoryBudget> memoryBudget)
    : server_(std::make_shared<core::ServerCore>(
          core::ServerSettings{address, port, threadCount, maxRequestSize, 0, std::move(memoryBudget)})) {}

HttpServer::~HttpServer() { stop(); }

void HttpServer::registerMethod(const std::shared_ptr<HttpServerMethod>& method, const std::string& name,
                                const std::string& httpMethod) {
    server_->resources().add("^/" + name + "$", httpMethod, makeRoute(server_, method));
}

void HttpServer::scrubReleasedBytesWith(core::ByteScrubber scrub) { server_->setByteScrubber(scrub); }

void HttpServer::scrubParsingStackWith(core::StackScrubber scrub) { server_->setStackScrubber(scrub); }

void HttpServer::runHandlersWithStackOf(std::size_t bytes) { server_->setWorkerStackBytes(bytes); }

void HttpServer::reportRequestsTo(std::shared_ptr<IRequestObserver> observer) {
    server_->setRequestObserver(std::move(observer));
}

void HttpServer::beatWhileServing(std::chrono::milliseconds period, std::function<void()> beat) {
    server_->addHeartbeat(period, std::move(beat), true);
}

void HttpServer::repeatWhileServing(std::chrono::milliseconds period, std::function<void()> job) {
    server_->addHeartbeat(period, std::move(job), false);
}

std::unique_ptr<core::IoThreadHold> HttpServer::holdIoThreads() { return server_->holdIoThreads(); }

void HttpServer::run() {
    startedFuture_ = started_.get_future().share();
    serverThread_ = std::thread([this] { serve(); });
}

void HttpServer::serve() {
    try {
        server_->start([this](unsigned short port) {
            listeningPort_ = port;
            started_.set_value();
        });
    } catch (const std::exception& error) {
        const auto& settings = server_->settings();
        // Handed to the owner through the start future, never left to escape this thread.
        started_.set_exception(std::make_exception_ptr(std::runtime_error(
            "HTTP server cannot listen on " + settings.address + " port " + std::to_string(settings.port) + ": " +
            error.what())));
    }
}

void HttpServer::waitUntilStarted() {
    if (!startedFuture_.valid()) {
        throw std::logic_error("HTTP server was not run");
    }
    startedFuture_.get();
}

void HttpServer::stop() {
    if (startedFuture_.valid()) {
        startedFuture_.wait();
        server_->stop();
    }
    if (serverThread_.joinable()) {
        serverThread_.join();
    }
}

}  // namespace vx::rc
