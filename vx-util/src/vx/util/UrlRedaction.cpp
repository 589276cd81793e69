#include "vx/util/UrlRedaction.h"

#include <cctype>

namespace vx::util {

namespace {

constexpr char kMask[] = "***";

// Where the authority starts: after "scheme://" when the URL has a scheme, else at 0.
std::string::size_type authorityStart(const std::string& url) {
    const auto separator = url.find("://");
    if (separator == std::string::npos || separator == 0 ||
        !std::isalpha(static_cast<unsigned char>(url[0]))) {
        return 0;
    }
    for (std::string::size_type i = 1; i < separator; ++i) {
        const auto c = static_cast<unsigned char>(url[i]);
        if (!std::isalnum(c) && c != '+' && c != '-' && c != '.') {
            return 0;  // "://" inside a path or query, not after a scheme
        }
    }
    return separator + 3;
}

}  // namespace

std::string redactPassword(const std::string& url) {
    const auto start = authorityStart(url);
    auto end = url.find_first_of("/?#", start);
    if (end == std::string::npos) {
        end = url.size();
    }
    if (end == start) {
        return url;
    }
    // The last '@' of the authority ends the user information, so a password holding a bare
    // '@' is hidden whole; a '@' in the path or query is no concern of the authority.
    const auto at = url.rfind('@', end - 1);
    if (at == std::string::npos || at < start) {
        return url;
    }
    const auto colon = url.find(':', start);
    if (colon == std::string::npos || colon >= at || colon + 1 == at) {
        return url;  // no password, or an empty one
    }
    return url.substr(0, colon + 1) + kMask + url.substr(at);
}

}  // namespace vx::util
