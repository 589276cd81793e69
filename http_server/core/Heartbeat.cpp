#include "http_server/core/Heartbeat.h"

#include <utility>

#include <boost/asio/post.hpp>

namespace vx::rc::core {

Heartbeat::Heartbeat(boost::asio::io_context& io, std::size_t threads, std::chrono::milliseconds period,
                     std::function<void()> beat)
    : io_(io), timer_(io), threads_(threads == 0 ? 1 : threads), period_(period), beat_(std::move(beat)) {}

void Heartbeat::start() {
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        stopped_ = false;
        round_.reset();
    }
    arm();
}

void Heartbeat::stop() {
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        stopped_ = true;
        if (round_) {
            round_->over = true;
        }
    }
    turned_.notify_all();
}

void Heartbeat::arm() {
    timer_.expires_after(period_);
    timer_.async_wait([this](const boost::system::error_code& ec) {
        if (!ec) {
            onTimer();
        }
    });
}

void Heartbeat::onTimer() {
    std::shared_ptr<Round> round;
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        if (stopped_) {
            return;
        }
        // A round still waiting for a thread: that thread has not turned for a whole period.
        if (!round_ || round_->over) {
            round_ = round = std::make_shared<Round>();
        }
    }
    if (round) {
        for (std::size_t i = 0; i < threads_; ++i) {
            boost::asio::post(io_, [this, round] { probe(round); });
        }
    }
    arm();
}

void Heartbeat::probe(const std::shared_ptr<Round>& round) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (round->over) {
        return;  // let go by stop
    }
    if (++round->arrived < threads_) {
        // Holding this thread makes the next probe go to another one. The hold is bounded, so
        // one stuck thread stops the beats without also stopping the others for good.
        if (!turned_.wait_for(lock, period_, [&round] { return round->over; })) {
            round->over = true;  // no beat this round
        }
        return;
    }
    round->over = true;
    lock.unlock();
    turned_.notify_all();
    beat_();
}

}  // namespace vx::rc::core
