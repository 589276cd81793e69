#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

namespace vx::rc::core {

// Calls beat from the I/O threads about every period, each time only after `threads` of them
// have taken a turn since the last: while one of them is stuck, the beats stop. A round posts
// one probe per thread; a probe holds its thread (for one period at most) until the others
// have taken theirs, so no thread takes two. With threads == 1 it is a plain repeating job.
class Heartbeat {
public:
    Heartbeat(boost::asio::io_context& io, std::size_t threads, std::chrono::milliseconds period,
              std::function<void()> beat);
    Heartbeat(const Heartbeat&) = delete;
    Heartbeat& operator=(const Heartbeat&) = delete;

    // Before the I/O context runs (again).
    void start();
    // From any thread: lets go of probes waiting for a thread that will not come.
    void stop();

private:
    struct Round {
        std::size_t arrived = 0;
        bool over = false;
    };

    void arm();
    void onTimer();
    void probe(const std::shared_ptr<Round>& round);

    boost::asio::io_context& io_;
    boost::asio::steady_timer timer_;
    const std::size_t threads_;
    const std::chrono::milliseconds period_;
    const std::function<void()> beat_;
    std::mutex mutex_;
    std::condition_variable turned_;
    // The round whose probes are out; a new one starts only once it is over.
    std::shared_ptr<Round> round_;
    bool stopped_ = false;
};

}  // namespace vx::rc::core
