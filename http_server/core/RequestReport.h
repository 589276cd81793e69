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
    // The answer about to be written, and who gave it.
    void answering(IRequestObserver::AnsweredBy by, int32_t status);
    // The answer is written.
    void answered();
    // The connection closes: a request still open goes without an answer.
    void unanswered();

private:
    void end(IRequestObserver::AnsweredBy by, int32_t status);

    IRequestObserver* observer_;
    bool open_ = false;
    IRequestObserver::AnsweredBy by_ = IRequestObserver::AnsweredBy::Nobody;
    int32_t status_ = 0;
};

}  // namespace vx::rc::core
