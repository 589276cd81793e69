#include "http_server/core/RequestReport.h"

namespace vx::rc::core {

void RequestReport::begin() {
    if (observer_ == nullptr || open_) {
        return;
    }
    open_ = true;
    by_ = IRequestObserver::AnsweredBy::Nobody;
    status_ = 0;
    observer_->requestStarted();
}

void RequestReport::answering(IRequestObserver::AnsweredBy by, int32_t status) {
    by_ = by;
    status_ = status;
}

void RequestReport::answered() { end(by_, status_); }

void RequestReport::unanswered() { end(IRequestObserver::AnsweredBy::Nobody, 0); }

void RequestReport::end(IRequestObserver::AnsweredBy by, int32_t status) {
    if (!open_) {
        return;
    }
    open_ = false;
    observer_->requestEnded(by, status);
}

}  // namespace vx::rc::core
