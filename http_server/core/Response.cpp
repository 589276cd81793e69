/*
 * Carries a route's answer back to its connection: write copies it into a job posted through the
 * session onto its strand, writeNow sends only the first answer, and a response dropped unwritten
 * posts a close instead. Server and session are held weakly, so a response outliving either drops
 * its jobs.
 */
#include "http_server/core/Response.h"

#include <utility>

#include "http_server/core/ResponseFormat.h"
#include "http_server/core/ServerCore.h"
#include "http_server/core/Session.h"

namespace vx::rc::core {

Response::Response(std::weak_ptr<ServerCore> server, std::weak_ptr<Session> session)
    : server_(std::move(server)), session_(std::move(session)) {}

Response::~Response() {
    if (!written_) {
        // The job captures only the weak session, since this response is being destroyed.
        post([session = session_] {
            if (const auto alive = session.lock()) {
                alive->close();
            }
        });
    }
}

void Response::post(std::function<void()> job) const {
    // The server keeps the I/O context alive while we post to it; the session goes first.
    const auto server = server_.lock();
    if (!server) {
        return;
    }
    if (const auto session = session_.lock()) {
        session->post(std::move(job));
    }
}

void Response::write(int32_t statusCode, const std::string& body, const boost::beast::http::fields& header,
                     vx::util::MemoryBudget::Reservation paid) {
    // A posted job must be copyable; the share is not.
    auto share = std::make_shared<vx::util::MemoryBudget::Reservation>(std::move(paid));
    post([self = shared_from_this(), statusCode, body, header, share] {
        self->writeNow(statusCode, body, header, std::move(*share));
    });
}

void Response::writeNow(int32_t statusCode, const std::string& body, const boost::beast::http::fields& header,
                        vx::util::MemoryBudget::Reservation paid) {
    if (written_) {
        return;
    }
    // Set before sending, so a later write queued on the same strand finds it and returns.
    written_ = true;
    if (const auto session = session_.lock()) {
        session->send(formatResponse(statusCode, body, header), statusCode, IRequestObserver::AnsweredBy::Route,
                      std::move(paid));
    }
}

}  // namespace vx::rc::core
