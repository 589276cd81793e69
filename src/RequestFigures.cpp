/*
 * Keeps answer counts by status, unanswered and in-flight counts and the latest failure, all
 * behind one mutex, and renders them as a single status line. The server's requestStarted and
 * requestEnded and the handler's answeredFailure update the counters and set changed_.
 * takeChangedLine clears that flag, so a periodic poller gets a line only when something moved
 * since its last call.
 */
#include "RequestFigures.h"

#include <sstream>
#include <utility>

namespace {

std::string utcText(std::time_t time) {
    std::tm parts{};
    // gmtime_r fills the caller's tm, so concurrent callers never share the C library's static
    // result.
    gmtime_r(&time, &parts);
    char text[32];
    // strftime returns 0 when the text does not fit; the 32-byte buffer holds the 23 characters
    // this format gives for a four-digit year.
    const auto length = std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &parts);
    return std::string(text, length);
}

}  // namespace

RequestFigures::RequestFigures(Clock clock) : clock_(std::move(clock)) {}

void RequestFigures::requestStarted() noexcept {
    const std::lock_guard<std::mutex> lock(mutex_);
    ++inFlight_;
    changed_ = true;
}

void RequestFigures::requestEnded(AnsweredBy by, int32_t status) noexcept {
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        // The check keeps an end without a matching start from wrapping the unsigned count below
        // zero.
        if (inFlight_ > 0) {
            --inFlight_;
        }
        if (by == AnsweredBy::Nobody) {
            ++unanswered_;
        } else if (status >= kFirstStatus && status < kFirstStatus + kStatusCount) {
            ++answered_[static_cast<std::size_t>(status - kFirstStatus)];
        } else {
            ++otherStatuses_;
        }
        changed_ = true;
    }
    // The handler has told its own failures, with their vault's host; these are the server's.
    if (by != AnsweredBy::Route) {
        noteFailure(by == AnsweredBy::Nobody ? 0 : status, std::string());
    }
}

void RequestFigures::answeredFailure(int32_t status, const std::string& vaultHost) noexcept {
    noteFailure(status, vaultHost);
}

void RequestFigures::noteFailure(int32_t status, const std::string& host) noexcept {
    try {
        // The Failure, with its copy of the host, is built before the lock is taken, so a failed
        // allocation leaves lastFailure_ untouched and the clock is never called under the mutex.
        Failure failure{clock_(), status, host};
        const std::lock_guard<std::mutex> lock(mutex_);
        lastFailure_ = std::move(failure);
        changed_ = true;
    } catch (...) {
        // Out of memory for a host name: the figures keep the failure before it.
    }
}

std::string RequestFigures::line() const {
    const std::lock_guard<std::mutex> lock(mutex_);
    return lineLocked();
}

std::optional<std::string> RequestFigures::takeChangedLine() {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (!changed_) {
        return std::nullopt;
    }
    changed_ = false;
    return lineLocked();
}

std::string RequestFigures::lineLocked() const {
    std::ostringstream out;
    // Prints each nonzero status in [from, to) as status=count, separated by spaces, or a single 0
    // when all are zero; counts 400:2 and 404:1 give "400=2 404=1".
    const auto group = [this, &out](int32_t from, int32_t to) {
        bool any = false;
        for (int32_t status = from; status < to; ++status) {
            const auto count = answered_[static_cast<std::size_t>(status - kFirstStatus)];
            if (count != 0) {
                out << (any ? " " : "") << status << '=' << count;
                any = true;
            }
        }
        if (!any) {
            out << '0';
        }
    };
    out << "200: " << answered_[200 - kFirstStatus] << " | 4xx: ";
    group(400, 500);
    out << " | 5xx: ";
    group(500, 600);
    // Statuses this service never gives; a route of another kind might.
    std::uint64_t others = otherStatuses_;
    // 1xx and 3xx statuses, and 2xx statuses other than 200, fold into "other", which is printed
    // only when nonzero.
    for (int32_t status = kFirstStatus; status < 400; ++status) {
        if (status != 200) {
            others += answered_[static_cast<std::size_t>(status - kFirstStatus)];
        }
    }
    if (others != 0) {
        out << " | other: " << others;
    }
    out << " | no answer: " << unanswered_ << " | in flight: " << inFlight_ << " | last failure: ";
    if (!lastFailure_) {
        out << "none";
    } else {
        if (lastFailure_->status == 0) {
            out << "no answer";
        } else {
            out << lastFailure_->status;
        }
        out << " at " << utcText(lastFailure_->time);
        if (!lastFailure_->host.empty()) {
            out << " from " << lastFailure_->host;
        }
    }
    return out.str();
}
