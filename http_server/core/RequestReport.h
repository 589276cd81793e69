#pragma once

#include <cstdint>

#include "http_server/IRequestObserver.h"

namespace vx::rc::core {

// The one request a connection is at, told to the server's observer once it starts and once
// it ends, however it ends. Without an observer it does nothing. Used on the connection's strand.
class RequestReport {
public:
    explicit RequestReport(IRequestObserver* observer) : observer_(observer) {}

    // A request was read (or refused while being read).
    void begin();
    // The answer goes out now (told before its write ends, so the figures have it by the
    // time the caller does), and who gave it.
    void answered(IRequestObserver::AnsweredBy by, int32_t status);
    // The connection closes: a request still open goes without an answer.
    void unanswered();

private:
    void end(IRequestObserver::AnsweredBy by, int32_t status);

    IRequestObserver* observer_;
    bool open_ = false;
};

}  // namespace vx::rc::core
