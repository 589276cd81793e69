/*
 * Pairs each requestStarted with at most one requestEnded through open_: begin opens once, and
 * whichever of answered or unanswered comes first closes it.
 */
#include "http_server/core/RequestReport.h"

namespace vx::rc::core {

void RequestReport::begin() {
    if (observer_ == nullptr || open_) {
        return;
    }
    open_ = true;
    observer_->requestStarted();
}

void RequestReport::answered(IRequestObserver::AnsweredBy by, int32_t status) { end(by, status); }

void RequestReport::unanswered() { end(IRequestObserver::AnsweredBy::Nobody, 0); }

void RequestReport::end(IRequestObserver::AnsweredBy by, int32_t status) {
    if (!open_) {
        return;
    }
    open_ = false;
    observer_->requestEnded(by, status);
}

}  // namespace vx::rc::core
