#include "http_server/core/Session.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <limits>
#include <utility>

#include <errno.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/core/string.hpp>

#include "http_server/core/BodyAdmission.h"
#include "http_server/core/Request.h"
#include "http_server/core/Response.h"
#include "http_server/core/ServerCore.h"

namespace vx::rc::core {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;

// The request line and header fields must arrive within this time of the start of a read.
constexpr std::chrono::seconds kHeaderTimeout{5};
// Bytes asked of the socket per read.
constexpr std::size_t kReadChunk = 64 * 1024;

// How long, and how much, a refused caller's further bytes are read and dropped.
constexpr std::chrono::seconds kLingerTime{2};
constexpr std::size_t kLingerBytes = 16 * 1024 * 1024;

constexpr const char* kPayloadTooLarge = "HTTP/1.1 413 Payload Too Large\r\nContent-Length: 0\r\n\r\n";
constexpr char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";
// In place of an answer the memory budget has no room for at the moment.
constexpr const char* kUnavailable = "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\n\r\n";

bool wantsKeepAlive(const Request& request) {
    const auto connection = request.header.find(http::field::connection);
    if (connection != request.header.end() && beast::iequals(connection->value(), "keep-alive")) {
        return true;
    }
    return request.version >= 11 &&
           (connection == request.header.end() || !beast::iequals(connection->value(), "close"));
}

// A caller that waits for leave before sending its body; one that sent some already does not.
bool waitsForContinue(const http::request<http::string_body>& message, std::size_t bufferedBody) {
    const auto expect = message.find(http::field::expect);
    return message.version() >= 11 && expect != message.end() && beast::iequals(expect->value(), "100-continue") &&
           bufferedBody == 0;
}

std::shared_ptr<Request> toRequest(http::request<http::string_body>&& message) {
    auto request = std::make_shared<Request>();
    request->method = std::string(message.method_string());
    const auto target = message.target();
    const auto query = target.find('?');
    request->path = std::string(target.substr(0, query));
    if (query != beast::string_view::npos) {
        request->query_string = std::string(target.substr(query + 1));
    }
    request->version = message.version();
    request->content = std::move(message.body());
    request->header = std::move(static_cast<http::fields&>(message));
    return request;
}

// True once the caller has closed or reset its side, even with bytes of it still unread.
bool callerHungUp(int descriptor) {
    pollfd watched{descriptor, POLLRDHUP, 0};
    return ::poll(&watched, 1, 0) > 0 && (watched.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

}  // namespace

Session::Session(boost::asio::ip::tcp::socket&& socket, ServerCore& server)
    : server_(server),
      stream_(std::move(socket)),
      memoryDeadline_(stream_.get_executor()),
      report_(server.settings().requestObserver.get()) {}

void Session::start() {
    // Everything after this runs on the connection's strand.
    boost::asio::dispatch(stream_.get_executor(), beast::bind_front_handler(&Session::doRead, shared_from_this()));
}

void Session::scrub(void* bytes, std::size_t count) const {
    if (const ByteScrubber scrubber = server_.settings().scrubReleasedBytes) {
        scrubber(bytes, count);
    }
}

void Session::post(std::function<void()> job) { boost::asio::post(stream_.get_executor(), std::move(job)); }

void Session::doRead() {
    // A fresh parser per request; leftover bytes of a pipelined request stay in buffer_.
    parser_.emplace();
    const auto maxSize = server_.maxRequestSize();
    if (maxSize == std::numeric_limits<std::size_t>::max()) {
        parser_->header_limit(std::numeric_limits<std::uint32_t>::max());
        // Not boost::none: Boost 1.74 compares a Content-Length against an empty limit as
        // "greater" and rejects every body.
        parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
    } else {
        parser_->header_limit(static_cast<std::uint32_t>(std::min(maxSize, kHeaderLimit)));
        parser_->body_limit(static_cast<std::uint64_t>(maxSize));
    }
    // Stop after the header: a large body waits for the request memory budget first.
    parser_->eager(false);
    request_.reset();
    readingHeader_ = true;
    growingBody_ = false;
    continueDue_ = false;
    stream_.expires_after(kHeaderTimeout);
    parseBuffered();
}

void Session::parseBuffered() {
    // The parse runs here rather than inside Beast's read operation, so that anything the
    // parser throws (a single field over Beast's 64 KiB field limit, say) ends only this
    // connection.
    while (buffer_.size() > 0) {
        if (growingBody_ && !makeRoomForChunkedBody()) {
            return;
        }
        beast::error_code ec;
        std::size_t used = 0;
        try {
            used = parser_->put(buffer_.data(), ec);
        } catch (const std::exception&) {
            return close();
        }
        scrub(buffer_.data().data(), used);
        buffer_.consume(used);
        if (ec == http::error::need_more) {
            break;
        }
        if (ec) {
            return fail(ec);
        }
        if (parser_->is_done()) {
            return dispatch();
        }
        if (readingHeader_ && parser_->is_header_done()) {
            readingHeader_ = false;
            return admitBody();
        }
        if (used == 0) {
            break;
        }
    }
    readMore();
}

void Session::readMore() {
    // Bytes the parser cannot take yet: a header block, or a chunk line or trailer that never
    // ends. Beast limits only the first, so these are held to the same limit here.
    if (server_.limitsRequests() && buffer_.size() > std::min(server_.maxRequestSize(), kHeaderLimit)) {
        return fail(http::error::header_limit);
    }
    if (!readingHeader_) {
        // Each read of the body gets what the body has earned so far; a caller that stalls or
        // trickles runs out and its connection is closed.
        stream_.expires_at(bodyStart_ + bodyAllowance(bodyRead_));
    }
    stream_.async_read_some(buffer_.prepare(kReadChunk),
                            beast::bind_front_handler(&Session::onRead, shared_from_this()));
}

void Session::onRead(beast::error_code ec, std::size_t bytes) {
    if (ec) {
        // Peer gone, or the deadline passed.
        return fail(ec);
    }
    buffer_.commit(bytes);
    if (!readingHeader_) {
        bodyRead_ += bytes;
    }
    parseBuffered();
}

void Session::admitBody() {
    continueDue_ = waitsForContinue(parser_->get(), buffer_.size());
    const auto& budget = server_.requestBudget();
    growingBody_ = budget && parser_->chunked();
    const auto bytes = budget ? bodyReservation(parser_->content_length(), server_.maxRequestSize()) : 0;
    if (bytes == 0) {
        return onBodyAdmitted({});
    }
    waitForBodyMemory(bytes);
}

void Session::waitForBodyMemory(std::size_t bytes) {
    // Nothing is read while we wait, so the caller's TCP window fills and holds it back.
    waitingForMemory_ = true;
    lineMovesSeen_ = server_.requestBudget()->lineMoves();
    const auto wait = ++memoryWaits_;
    // The grant may come on any thread; the session goes on on its own strand.
    memoryTicket_ = server_.requestBudget()->reserve(
        bytes, [weak = weak_from_this(), wait](vx::util::MemoryBudget::Reservation reservation) {
            if (const auto self = weak.lock()) {
                boost::asio::post(self->stream_.get_executor(),
                                  [self, wait, reservation = std::move(reservation)]() mutable {
                                      if (self->waitingForMemory_ && wait == self->memoryWaits_) {
                                          self->onBodyAdmitted(std::move(reservation));
                                      }
                                  });
            }
        });
    if (memoryTicket_ == 0) {
        return;  // granted at once; onBodyAdmitted is on its way
    }
    armMemoryDeadline();
    watchWaitingCaller();
}

void Session::armMemoryDeadline() {
    // The wait keeps a body's pace: the line must move at least as often as the largest body
    // may take to arrive, the longest any body ahead holds its share while it arrives.
    memoryDeadline_.expires_after(bodyAllowance(server_.maxRequestSize()));
    memoryDeadline_.async_wait([self = shared_from_this(), wait = memoryWaits_](beast::error_code ec) {
        self->onMemoryDeadline(ec, wait);
    });
}

void Session::watchWaitingCaller() {
    stream_.socket().async_wait(boost::asio::socket_base::wait_read,
                                [self = shared_from_this(), wait = memoryWaits_](beast::error_code ec) {
                                    self->onWaitingCallerReadable(ec, wait);
                                });
}

void Session::onWaitingCallerReadable(beast::error_code ec, std::uint64_t wait) {
    if (!waitingForMemory_ || wait != memoryWaits_ || closed_ || ec == boost::asio::error::operation_aborted) {
        return;
    }
    if (!ec && !callerHungUp(stream_.socket().native_handle())) {
        // More of the body arrived; it waits in the socket. A caller whose hang-up sits behind a
        // full window is not seen here: the deadline ends its wait.
        return watchWaitingCaller();
    }
    // Nobody waits for this request any more: its place in line and its connection go now.
    report_.begin();  // counted as a request closed without an answer
    close();
}

void Session::onMemoryDeadline(beast::error_code ec, std::uint64_t wait) {
    if (ec || !waitingForMemory_ || wait != memoryWaits_ || closed_) {
        return;
    }
    const auto moves = server_.requestBudget()->lineMoves();
    if (moves != lineMovesSeen_) {
        // Others ahead got their turn meanwhile: ours is coming.
        lineMovesSeen_ = moves;
        return armMemoryDeadline();
    }
    stopWaitingForMemory();
    // No room came in time: say so, then read and drop what the caller still sends.
    parser_.reset();
    bodyMemory_ = {};
    keepAlive_ = false;
    lingering_ = true;
    report_.begin();
    send(kUnavailable, 503, IRequestObserver::AnsweredBy::Server);
}

void Session::stopWaitingForMemory() {
    if (!waitingForMemory_) {
        return;
    }
    waitingForMemory_ = false;
    server_.requestBudget()->cancel(memoryTicket_);
    memoryTicket_ = 0;
    memoryDeadline_.cancel();
    beast::error_code ignored;
    stream_.socket().cancel(ignored);
}

void Session::onBodyAdmitted(vx::util::MemoryBudget::Reservation reservation) {
    if (closed_) {
        return;
    }
    stopWaitingForMemory();
    bodyMemory_ = std::move(reservation);
    parser_->eager(true);
    // The pace is measured from here: time spent waiting for the budget is ours, not the caller's.
    bodyStart_ = std::chrono::steady_clock::now();
    bodyRead_ = 0;
    if (continueDue_) {
        return sendContinue();
    }
    parseBuffered();
}

bool Session::makeRoomForChunkedBody() {
    auto& body = parser_->get().body();
    // The parser adds at most what is buffered.
    const auto capacity = chunkedCapacity(body.size() + buffer_.size(), body.capacity(), server_.maxRequestSize());
    if (capacity == 0) {
        return true;
    }
    if (capacity > kSmallBodySize && capacity > bodyMemory_.bytes()) {
        constexpr auto aBody = vx::util::MemoryBudget::Taker::Body;
        const bool grown = bodyMemory_.bytes() > 0
                               ? bodyMemory_.tryGrowBy(capacity - bodyMemory_.bytes(), aBody)
                               : (bodyMemory_ = server_.requestBudget()->tryReserve(capacity, aBody)).bytes() > 0;
        if (!grown) {
            // The step does not fit, or others wait in line. Holding our share while waiting
            // for more could deadlock: every holder might be waiting for a step. So give it
            // all back and wait in line, reading nothing, for the most this body may need;
            // once granted it can always finish. Waiters hold no budget, so the line always
            // moves. What a waiter has read stays in memory unaccounted, but no step succeeds
            // while anybody waits (a body never takes the room kept spare for answers), so that
            // is at most what the growing bodies held when the line formed: never more than the
            // budget once over.
            bodyMemory_ = {};
            waitForBodyMemory(server_.maxRequestSize());
            return false;
        }
    }
    body.reserve(capacity);
    return true;
}

void Session::sendContinue() {
    continueDue_ = false;
    stream_.expires_at(bodyStart_ + bodyAllowance(0));
    boost::asio::async_write(stream_, boost::asio::buffer(kContinue, sizeof kContinue - 1),
                             [self = shared_from_this()](beast::error_code ec, std::size_t /*bytes*/) {
                                 if (ec) {
                                     return self->fail(ec);
                                 }
                                 self->parseBuffered();
                             });
}

void Session::dispatch() {
    // The handler may take its time; no deadline while nothing is read or written.
    stream_.expires_never();
    request_ = toRequest(parser_->release());
    parser_.reset();
    // What the body holds is its block: a chunked one doubled its way there.
    bodyMemory_.shrinkTo(request_->content.capacity());
    request_->bodyMemory = std::move(bodyMemory_);
    keepAlive_ = wantsKeepAlive(*request_);
    const RequestHandler* handler = server_.resources().find(*request_);
    report_.begin();
    if (handler == nullptr) {
        // No route: nothing to say on this connection.
        return close();
    }
    auto response = std::make_shared<Response>(server_.weak_from_this(), weak_from_this());
    stop_ = std::make_shared<vx::util::RequestStop>();
    working_ = true;
    ++requests_;
    // The route may block for long (a vault exchange): never on an I/O thread. The route
    // table is fixed once the server runs, and the workers end before it goes.
    bool submitted = true;
    try {
        submitWork(handler, std::move(response));
    } catch (...) {
        submitted = false;
    }
    if (submitted) {
        watchCaller();
    } else {
        // No worker to run it (out of threads or memory): no work runs, so the connection must
        // not count as working, and the caller hears that the service is busy.
        working_ = false;
        stop_.reset();
        keepAlive_ = false;
        send(kUnavailable, 503, IRequestObserver::AnsweredBy::Server);
    }
    if (const StackScrubber scrubber = server_.settings().scrubParsingStack) {
        scrubber();
    }
}

void Session::submitWork(const RequestHandler* handler, std::shared_ptr<Response> response) {
    server_.workers().submit([self = shared_from_this(), handler, response = std::move(response),
                              request = request_, stop = stop_]() mutable {
        bool failed = false;
        {
            const vx::util::CurrentRequest current(stop);
            try {
                (*handler)(response, request);
            } catch (...) {
                failed = true;
            }
        }
        response.reset();
        request.reset();
        self->post([self, failed] {
            if (failed) {
                // The route gave no answer; drop the exchange but keep serving others.
                self->close();
            }
            self->workEnded();
        });
    });
}

void Session::watchCaller() {
    stream_.socket().async_wait(boost::asio::socket_base::wait_read,
                                [self = shared_from_this(), request = requests_](beast::error_code ec) {
                                    self->onCallerReadable(ec, request);
                                });
}

void Session::onCallerReadable(beast::error_code ec, std::uint64_t request) {
    if (!working_ || request != requests_ || closed_ || ec == boost::asio::error::operation_aborted) {
        return;
    }
    if (!ec) {
        char byte = 0;
        const auto got = ::recv(stream_.socket().native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
        if (got > 0) {
            // A pipelined request: it waits in the socket until this one is answered.
            return;
        }
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
            return watchCaller();
        }
    }
    // The caller hung up: nobody waits for this answer any more.
    close();
}

void Session::workEnded() {
    working_ = false;
    stop_.reset();
    keepOnlyTheAnswersShare();
    if (closed_) {
        server_.connections().remove(shared_from_this());
        return;
    }
    if (readAfterWork_) {
        readAfterWork_ = false;
        doRead();
    }
}

void Session::send(std::string bytes, int32_t status, IRequestObserver::AnsweredBy by,
                   vx::util::MemoryBudget::Reservation paid) {
    if (closed_) {
        return;
    }
    out_ = std::move(bytes);
    answerMemory_ = std::move(paid);
    if (!holdAnswer()) {
        scrub(out_.data(), out_.size());
        out_ = kUnavailable;
        by = IRequestObserver::AnsweredBy::Server;
        status = 503;
    }
    report_.answered(by, status);
    // A caller must take its answer at the pace a body must arrive at: an answer nobody
    // reads holds its memory for seconds, not minutes.
    stream_.expires_after(bodyAllowance(out_.size()));
    boost::asio::async_write(stream_, boost::asio::buffer(out_),
                             beast::bind_front_handler(&Session::onWrite, shared_from_this()));
}

bool Session::holdAnswer() {
    // Like bodies: a small answer is the connection's own, a large one is paid from the
    // budget while it waits to be taken, without waiting for room. What the handler paid
    // its answer with (its secrets, say) counts: the handler lets those go as its work ends.
    const auto& budget = server_.requestBudget();
    if (!budget || out_.size() <= kSmallBodySize || answerMemory_.bytes() >= out_.size()) {
        return true;
    }
    auto more = budget->tryReserve(out_.size() - answerMemory_.bytes());
    if (more.bytes() == 0) {
        return false;  // what was handed over still pays for the handler's memory until its work ends
    }
    answerMemory_.absorb(more);
    return true;
}

void Session::keepOnlyTheAnswersShare() {
    const bool large = server_.requestBudget() && out_.size() > kSmallBodySize;
    if (large) {
        answerMemory_.shrinkTo(out_.size());
    } else {
        answerMemory_ = {};
    }
}

void Session::onWrite(beast::error_code ec, std::size_t /*bytes*/) {
    if (ec) {
        return fail(ec);
    }
    scrub(out_.data(), out_.size());
    std::string().swap(out_);
    if (!working_) {
        answerMemory_ = {};
    }
    if (lingering_) {
        return lingerThenClose();
    }
    if (keepAlive_ && !closed_) {
        if (working_) {
            // One request's work at a time per connection: the next waits for this one's end.
            readAfterWork_ = true;
            return;
        }
        return doRead();
    }
    close();
}

void Session::fail(beast::error_code ec) {
    if (ec == http::error::header_limit || ec == http::error::body_limit) {
        // Over the configured maximum: say so once, then end the connection. What was read
        // of the body goes at once.
        parser_.reset();
        bodyMemory_ = {};
        keepAlive_ = false;
        lingering_ = true;
        report_.begin();
        return send(kPayloadTooLarge, 413, IRequestObserver::AnsweredBy::Server);
    }
    // Peer gone, timeout or a request we cannot parse: end the connection quietly.
    close();
}

void Session::lingerThenClose() {
    if (closed_) {
        return;
    }
    beast::error_code ignored;
    stream_.socket().shutdown(boost::asio::ip::tcp::socket::shutdown_send, ignored);
    // One deadline for the whole drain.
    stream_.expires_after(kLingerTime);
    scrub(buffer_.data().data(), buffer_.size());
    buffer_.consume(buffer_.size());
    discardInput();
}

void Session::discardInput() {
    stream_.async_read_some(buffer_.prepare(kReadChunk),
                            [self = shared_from_this()](beast::error_code ec, std::size_t bytes) {
                                self->discarded_ += bytes;
                                if (ec || self->discarded_ >= kLingerBytes) {
                                    return self->close();
                                }
                                self->discardInput();
                            });
}

void Session::close() {
    if (closed_) {
        return;
    }
    closed_ = true;
    report_.unanswered();
    stopWaitingForMemory();
    if (stop_) {
        stop_->request();
    }
    beast::error_code ignored;
    stream_.socket().shutdown(boost::asio::ip::tcp::socket::shutdown_both, ignored);
    stream_.close();
    if (!working_) {
        // Otherwise the work still counts against the cap until it ends.
        server_.connections().remove(shared_from_this());
    }
}

}  // namespace vx::rc::core
