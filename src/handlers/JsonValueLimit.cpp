#include "handlers/JsonValueLimit.h"

namespace vx::rc::vault_accessor::handlers {

bool exceedsJsonValueLimit(const std::string& body) {
    // Every value takes at least one byte: the usual few hundred bytes need no scan.
    if (body.size() < kMaxJsonValues) {
        return false;
    }
    std::size_t values = 1;
    bool inString = false;
    bool escaped = false;
    for (const char c : body) {
        if (inString) {
            // A secret id may hold any number of commas; only structure counts.
            if (escaped) {
                escaped = false;
            } else if (c == '\\') {
                escaped = true;
            } else if (c == '"') {
                inString = false;
            }
        } else if (c == '"') {
            inString = true;
        } else if ((c == ',' || c == '[' || c == '{') && ++values > kMaxJsonValues) {
            return true;
        }
    }
    return false;
}

}  // namespace vx::rc::vault_accessor::handlers
