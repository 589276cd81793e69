#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>

#include <boost/asio/io_context.hpp>

namespace vx::rc::core {

// For tests: stands for a stuck event loop by keeping every I/O thread of a running server
// busy until the hold is dropped.
class IoThreadHold {
public:
    IoThreadHold(boost::asio::io_context& io, std::size_t threads);
    ~IoThreadHold();
    IoThreadHold(const IoThreadHold&) = delete;
    IoThreadHold& operator=(const IoThreadHold&) = delete;

    // True once every thread is held.
    bool waitUntilHeld(std::chrono::milliseconds timeout);

private:
    struct Gate {
        std::mutex mutex;
        std::condition_variable changed;
        std::size_t held = 0;
        bool open = false;
    };

    const std::size_t threads_;
    // Shared with the posted jobs, which may run after the hold is gone.
    std::shared_ptr<Gate> gate_;
};

}  // namespace vx::rc::core
