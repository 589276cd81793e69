#include "vx/util/RequestStop.h"

#include <utility>

namespace vx::util {
namespace {

thread_local const RequestStop* current = nullptr;

}  // namespace

CurrentRequest::CurrentRequest(std::shared_ptr<const RequestStop> stop) noexcept
    : stop_(std::move(stop)), earlier_(current) {
    current = stop_.get();
}

CurrentRequest::~CurrentRequest() { current = earlier_; }

bool CurrentRequest::stopRequested() noexcept { return current != nullptr && current->requested(); }

bool CurrentRequest::active() noexcept { return current != nullptr; }

}  // namespace vx::util
