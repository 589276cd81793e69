#pragma once

#include <cstddef>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/error.hpp>

namespace vx::rc::core {

class ServerCore;

// Accepts connections and gives each one a session on its own strand. Holds at most
// maxConnections at once (the rest wait in the kernel's backlog), and after a failed
// accept, such as running out of descriptors, pauses instead of retrying at once.
class Listener {
public:
    Listener(boost::asio::io_context& ioContext, ServerCore& server);

    // Binds and listens; throws boost::system::system_error on failure.
    void open(const boost::asio::ip::tcp::endpoint& endpoint);
    void run(std::size_t maxConnections);
    // Only while no thread runs the I/O context.
    void close();
    unsigned short port() const;
    // From any thread: a connection ended, so a listener paused at the cap may go on.
    void connectionClosed();

private:
    void doAccept();
    void onAccept(boost::beast::error_code ec, boost::asio::ip::tcp::socket socket);

    boost::asio::io_context& ioContext_;
    ServerCore& server_;
    boost::asio::ip::tcp::acceptor acceptor_;
    // Runs on the acceptor's strand, as does everything below.
    boost::asio::steady_timer retryTimer_;
    std::size_t maxConnections_ = 1;
    bool pausedAtCap_ = false;
};

}  // namespace vx::rc::core
