#include "http_server/core/Listener.h"

#include <chrono>
#include <memory>
#include <utility>

#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/bind_handler.hpp>

#include "http_server/core/ServerCore.h"
#include "http_server/core/Session.h"

namespace vx::rc::core {
namespace {

constexpr int kListenBacklog = 4096;
// Out of descriptors, a pending connection keeps the socket readable: retrying at once
// would spin. nginx waits as long.
constexpr std::chrono::milliseconds kAcceptRetryDelay{500};

}  // namespace

Listener::Listener(boost::asio::io_context& ioContext, ServerCore& server)
    : ioContext_(ioContext),
      server_(server),
      acceptor_(boost::asio::make_strand(ioContext)),
      retryTimer_(acceptor_.get_executor()) {}

void Listener::open(const boost::asio::ip::tcp::endpoint& endpoint) {
    // TCP fast open stays off: the socket option is never set.
    acceptor_.open(endpoint.protocol());
    acceptor_.set_option(boost::asio::socket_base::reuse_address(true));
    acceptor_.bind(endpoint);
    acceptor_.listen(kListenBacklog);
}

void Listener::run(std::size_t maxConnections) {
    maxConnections_ = maxConnections;
    pausedAtCap_ = false;
    boost::asio::post(acceptor_.get_executor(), [this] { doAccept(); });
}

void Listener::close() {
    boost::beast::error_code ignored;
    retryTimer_.cancel();
    acceptor_.close(ignored);
}

unsigned short Listener::port() const { return acceptor_.local_endpoint().port(); }

void Listener::connectionClosed() {
    // The listener lives as long as the I/O context that runs this handler.
    boost::asio::post(acceptor_.get_executor(), [this] {
        if (pausedAtCap_) {
            pausedAtCap_ = false;
            doAccept();
        }
    });
}

void Listener::doAccept() {
    if (!acceptor_.is_open()) {
        return;
    }
    if (server_.connections().size() >= maxConnections_) {
        // Resumed by connectionClosed, which runs on this strand after us.
        pausedAtCap_ = true;
        return;
    }
    acceptor_.async_accept(boost::asio::make_strand(ioContext_),
                           boost::beast::bind_front_handler(&Listener::onAccept, this));
}

void Listener::onAccept(boost::beast::error_code ec, boost::asio::ip::tcp::socket socket) {
    if (ec == boost::asio::error::operation_aborted || !acceptor_.is_open()) {
        return;
    }
    if (ec && ec != boost::asio::error::connection_aborted) {
        // Out of descriptors or memory: pause, then go on listening.
        retryTimer_.expires_after(kAcceptRetryDelay);
        retryTimer_.async_wait([this](boost::beast::error_code waitError) {
            if (!waitError) {
                doAccept();
            }
        });
        return;
    }
    if (!ec) {
        auto session = std::make_shared<Session>(std::move(socket), server_);
        server_.connections().add(session);
        session->start();
    }
    doAccept();
}

}  // namespace vx::rc::core
