#include "handlers/JsonValueLimit.h"

namespace vx::rc::vault_accessor::handlers {

bool exceedsJsonValueLimit(const std::string& body) {
    std::size_t values = 1;
    for (const char c : body) {
        if ((c == ',' || c == '[' || c == '{') && ++values > kMaxJsonValues) {
            return true;
        }
    }
    return false;
}

}  // namespace vx::rc::vault_accessor::handlers
