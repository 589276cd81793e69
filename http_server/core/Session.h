#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include "http_server/IRequestObserver.h"
#include "http_server/core/RequestReport.h"
#include "http_server/core/ResourceMap.h"
#include "vx/util/MemoryBudget.h"
#include "vx/util/RequestStop.h"

namespace vx::rc::core {

class ServerCore;
class Response;
struct Request;

// One connection on its own strand: read a request, hand it to its route on a worker,
// write the answer, then read the next one while keep-alive applies. A request's work
// counts as this connection until it ends, even when the caller has left: the connection
// cap bounds the work in flight too.
class Session : public std::enable_shared_from_this<Session> {
public:
    Session(boost::asio::ip::tcp::socket&& socket, ServerCore& server);

    void start();
    // Runs the job on this connection's strand.
    void post(std::function<void()> job);
    // Both run on the strand. Closing stops the work of a request in flight. status and by
    // say what the bytes answer, for the server's observer; paid is what already pays for the
    // answer (the handler's share), kept until it is written.
    void send(std::string bytes, int32_t status,
              IRequestObserver::AnsweredBy by = IRequestObserver::AnsweredBy::Route,
              vx::util::MemoryBudget::Reservation paid = {});
    void close();

private:
    void doRead();
    // Feeds buffered bytes to the parser; reads more when it needs them.
    void parseBuffered();
    void onRead(boost::beast::error_code ec, std::size_t bytes);
    // Reads the body once the request memory budget holds room for it.
    void admitBody();
    // Asks the budget for `bytes`; onBodyAdmitted runs on the strand once they are granted.
    // Meanwhile the caller is watched, and once the line has not moved for as long as the
    // largest body may take to arrive, the wait ends with a 503.
    void waitForBodyMemory(std::size_t bytes);
    void onBodyAdmitted(vx::util::MemoryBudget::Reservation reservation);
    void watchWaitingCaller();
    void onWaitingCallerReadable(boost::beast::error_code ec, std::uint64_t wait);
    void onMemoryDeadline(boost::beast::error_code ec, std::uint64_t wait);
    void armMemoryDeadline();
    // Leaves the budget's line and stops watching; nothing when not waiting.
    void stopWaitingForMemory();
    // A chunked body pays for its buffer as it grows; false when it must wait for the budget.
    bool makeRoomForChunkedBody();
    void sendContinue();
    void readMore();
    void dispatch();
    void submitWork(const RequestHandler* handler, std::shared_ptr<Response> response);
    // While the work runs: notices a caller that hangs up, so the work can stop early.
    void watchCaller();
    void onCallerReadable(boost::beast::error_code ec, std::uint64_t request);
    void workEnded();
    // Pays for a large answer in out_ from the budget, with what the handler handed over
    // first; false when there is no room now.
    bool holdAnswer();
    // Once the work has ended, what the handler held beside the answer is gone too.
    void keepOnlyTheAnswersShare();
    void onWrite(boost::beast::error_code ec, std::size_t bytes);
    void fail(boost::beast::error_code ec);
    // After a refusal: stop sending, read and drop what the caller still sends for a short
    // while, then close, so the answer is not lost to a reset.
    void lingerThenClose();
    void discardInput();
    // Hands bytes the connection is done with to the owner's scrubber, if any.
    void scrub(void* bytes, std::size_t count) const;

    ServerCore& server_;
    boost::beast::tcp_stream stream_;
    boost::beast::flat_buffer buffer_;
    std::optional<boost::beast::http::request_parser<boost::beast::http::string_body>> parser_;
    vx::util::MemoryBudget::Reservation bodyMemory_;
    // While a body waits for the budget: its place in line, its deadline, and which wait it is.
    vx::util::MemoryBudget::Ticket memoryTicket_ = 0;
    boost::asio::steady_timer memoryDeadline_;
    std::uint64_t memoryWaits_ = 0;
    // The budget's line moves when the deadline was last set.
    std::uint64_t lineMovesSeen_ = 0;
    bool waitingForMemory_ = false;
    // What a large answer holds of the budget until it is written.
    vx::util::MemoryBudget::Reservation answerMemory_;
    // When this body's reading (re)started, and what has been read of it since.
    std::chrono::steady_clock::time_point bodyStart_;
    std::uint64_t bodyRead_ = 0;
    std::shared_ptr<Request> request_;
    std::string out_;
    // The request in flight: its number on this connection and its stop signal.
    std::uint64_t requests_ = 0;
    std::shared_ptr<vx::util::RequestStop> stop_;
    RequestReport report_;
    bool working_ = false;
    bool readAfterWork_ = false;
    bool readingHeader_ = false;
    bool growingBody_ = false;
    bool continueDue_ = false;
    bool keepAlive_ = false;
    bool closed_ = false;
    bool lingering_ = false;
    std::size_t discarded_ = 0;
};

}  // namespace vx::rc::core
