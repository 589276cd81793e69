/*
 * Keeps the open sessions in one set under a mutex: the listener adds each accepted session,
 * removal fires the hook that lets a paused listener accept again, and takeAll empties the set at
 * shutdown.
 */
#include "http_server/core/ConnectionRegistry.h"

namespace vx::rc::core {

void ConnectionRegistry::add(const std::shared_ptr<Session>& session) {
    std::lock_guard<std::mutex> lock(mutex_);
    sessions_.insert(session);
}

void ConnectionRegistry::remove(const std::shared_ptr<Session>& session) {
    bool removed = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        removed = sessions_.erase(session) > 0;
    }
    // The hook runs outside the lock and only when the session was still present, so removing it
    // twice fires once.
    if (removed && onRemoved_) {
        onRemoved_();
    }
}

std::vector<std::shared_ptr<Session>> ConnectionRegistry::takeAll() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::shared_ptr<Session>> all(sessions_.begin(), sessions_.end());
    sessions_.clear();
    return all;
}

std::size_t ConnectionRegistry::size() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return sessions_.size();
}

}  // namespace vx::rc::core
