#include "handlers/JsonValueLimit.h"

namespace vx::rc::vault_accessor::handlers {

namespace {

// Each skip starts after the byte that opened the token and returns where the reader goes
// on, or nullptr where the reader fails (and so builds nothing more).

// As Json::Reader::readString: a backslash takes the next byte along, a quote ends it.
const char* skipString(const char* p, const char* end) {
    while (p != end) {
        const char c = *p++;
        if (c == '\\') {
            if (p != end) {
                ++p;
            }
        } else if (c == '"') {
            return p;
        }
    }
    return nullptr;
}

// As Json::Reader::readComment: "/*" runs to the next "*/", "//" to the next line end
// ('\n' or '\r'); a '/' followed by anything else is an error.
const char* skipComment(const char* p, const char* end) {
    if (p == end) {
        return nullptr;
    }
    const char kind = *p++;
    if (kind == '*') {
        for (; p + 1 < end; ++p) {
            if (p[0] == '*' && p[1] == '/') {
                return p + 2;
            }
        }
        return nullptr;
    }
    if (kind == '/') {
        while (p != end) {
            const char c = *p++;
            if (c == '\n' || c == '\r') {
                return p;
            }
        }
        return p;
    }
    return nullptr;
}

}  // namespace

std::size_t countJsonValues(std::string_view text) {
    std::size_t values = 1;  // the root
    std::size_t depth = 0;
    const char* p = text.data();
    const char* const end = p + text.size();
    while (p != nullptr && p != end) {
        switch (*p++) {
            case '"':
                p = skipString(p, end);
                break;
            case '/':
                p = skipComment(p, end);
                break;
            case '[':
            case '{':
                if (++depth > kReaderDepthLimit) {
                    return values;  // the reader throws before reading this container
                }
                ++values;  // its first element or member
                break;
            case ']':
            case '}':
                if (depth > 0) {
                    --depth;
                }
                break;
            case ',':
                ++values;
                break;
            default:
                break;
        }
    }
    return values;
}

bool exceedsJsonValueLimit(std::string_view body) {
    // The count is at most one more than the body's bytes.
    if (body.size() < kMaxJsonValues) {
        return false;
    }
    return countJsonValues(body) > kMaxJsonValues;
}

}  // namespace vx::rc::vault_accessor::handlers
