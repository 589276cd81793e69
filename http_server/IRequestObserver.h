#pragma once

#include <cstdint>

namespace vx::rc {

// Told what becomes of every request, for figures kept outside the server. Called on the
// server's I/O threads once or twice per request: must be quick, must not block.
class IRequestObserver {
public:
    enum class AnsweredBy {
        Route,   // the route's handler (or the server layer on its behalf)
        Server,  // the server in the route's place: 413 over the size limit, 503 when the
                 // answer found no memory
        Nobody,  // the caller left, no route matched, or the route gave no answer
    };

    virtual ~IRequestObserver() = default;

    // A request has begun; it is in flight until it ends.
    virtual void requestStarted() noexcept = 0;
    // The request ended: its answer is on its way, or it went without one (then status is 0).
    virtual void requestEnded(AnsweredBy by, int32_t status) noexcept = 0;
};

}  // namespace vx::rc
