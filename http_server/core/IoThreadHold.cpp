/*
 * Posts one blocking job per I/O thread; each counts itself into a shared gate, waitUntilHeld
 * waits until all have arrived, and destruction opens the gate to free them.
 */
#include "http_server/core/IoThreadHold.h"

#include <boost/asio/post.hpp>

namespace vx::rc::core {

IoThreadHold::IoThreadHold(boost::asio::io_context& io, std::size_t threads)
    : threads_(threads), gate_(std::make_shared<Gate>()) {
    for (std::size_t i = 0; i < threads_; ++i) {
        // Each job keeps its thread, so the next one goes to another.
        boost::asio::post(io, [gate = gate_] {
            std::unique_lock<std::mutex> lock(gate->mutex);
            ++gate->held;
            gate->changed.notify_all();
            // The job stays parked on its thread until the destructor sets open; a job that only
            // starts after that returns at once.
            gate->changed.wait(lock, [&gate] { return gate->open; });
        });
    }
}

IoThreadHold::~IoThreadHold() {
    {
        const std::lock_guard<std::mutex> lock(gate_->mutex);
        gate_->open = true;
    }
    gate_->changed.notify_all();
}

bool IoThreadHold::waitUntilHeld(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(gate_->mutex);
    return gate_->changed.wait_for(lock, timeout, [this] { return gate_->held >= threads_; });
}

}  // namespace vx::rc::core
