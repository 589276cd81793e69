#include "handlers/JsonValueLimit.h"

namespace vx::rc::vault_accessor::handlers {

namespace {

// Each skip starts after the byte that opened the token and returns where the reader's next
// token starts.

// As Json::Reader::readString: a backslash takes the next byte along, a quote ends it; an
// unterminated string runs to the end.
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
    return end;
}

// As Json::Reader::readComment: "/*" runs to the next "*/", "//" to the next line end ('\n'
// or '\r'). A '/' followed by any other byte is an error token of both bytes, after which
// the reader may go on (a token after a comment in an object is never checked), so counting
// goes on too.
const char* skipComment(const char* p, const char* end) {
    if (p == end) {
        return end;
    }
    const char kind = *p++;
    if (kind == '*') {
        for (; p + 1 < end; ++p) {
            if (p[0] == '*' && p[1] == '/') {
                return p + 2;
            }
        }
        return end;
    }
    if (kind == '/') {
        while (p != end) {
            const char c = *p++;
            if (c == '\n' || c == '\r') {
                return p;
            }
        }
    }
    return p;
}

// Bytes that end a run of number or literal bytes and start no value themselves.
bool endsRun(char c) {
    switch (c) {
        case ' ':
        case '\t':
        case '\r':
        case '\n':
        case ']':
        case '}':
        case ',':
        case ':':
            return true;
        default:
            return false;
    }
}

}  // namespace

std::size_t countJsonValues(std::string_view text) {
    std::size_t values = 1;  // the element a failed read leaves behind
    bool inRun = false;
    const char* p = text.data();
    const char* const end = p + text.size();
    while (p != end) {
        const char c = *p++;
        if (c == '/') {
            p = skipComment(p, end);
            inRun = false;
        } else if (c == '"') {
            ++values;
            p = skipString(p, end);
            inRun = false;
        } else if (c == '[' || c == '{') {
            ++values;
            inRun = false;
        } else if (endsRun(c)) {
            inRun = false;
        } else if (!inRun) {
            ++values;  // a number, a literal, or bytes the reader refuses
            inRun = true;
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
