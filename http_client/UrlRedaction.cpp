#include "http_client/UrlRedaction.h"

#include <curl/curl.h>

#include <cctype>
#include <optional>

#include "http_client/ParsedUrl.h"

namespace vx::shared::agents::measurements::http {

namespace {

constexpr char kMask[] = "***";

// Every part but the password, which must read the same before and after masking.
constexpr CURLUPart kOtherParts[] = {CURLUPART_SCHEME, CURLUPART_USER, CURLUPART_OPTIONS,
                                     CURLUPART_HOST,   CURLUPART_PORT, CURLUPART_PATH,
                                     CURLUPART_QUERY,  CURLUPART_FRAGMENT, CURLUPART_ZONEID};

// The URL with the password replaced where the user information holds it: right after a
// ':' and before the first '@', or before the ';' of login options.
std::optional<std::string> replacePassword(const std::string& url, const std::string& password) {
    const auto at = url.find('@');
    if (at == std::string::npos) {
        return std::nullopt;
    }
    std::string::size_type start = std::string::npos;
    const auto beforeAt = at - password.size();
    if (at > password.size() && url[beforeAt - 1] == ':' && url.compare(beforeAt, password.size(), password) == 0) {
        start = beforeAt;
    } else {
        const auto found = url.find(":" + password + ";");
        if (found == std::string::npos || found > at) {
            return std::nullopt;
        }
        start = found + 1;
    }
    return url.substr(0, start) + kMask + url.substr(start + password.size());
}

// True when libcurl reads masked as original with the mask for its password.
bool readsAsMasked(const std::string& masked, const ParsedUrl& original) {
    const ParsedUrl reread(masked);
    if (!reread.parsed() || reread.part(CURLUPART_PASSWORD) != std::string(kMask)) {
        return false;
    }
    for (const CURLUPart part : kOtherParts) {
        if (reread.part(part) != original.part(part)) {
            return false;
        }
    }
    return true;
}

// For a URL whose user information cannot be told apart: everything from after a leading
// "scheme:/..." up to the last '@' goes.
std::string maskUpToLastAt(const std::string& url) {
    const auto at = url.rfind('@');
    if (at == std::string::npos) {
        return url;  // no user information in any URL form
    }
    std::string::size_type keep = 0;
    if (!url.empty() && std::isalpha(static_cast<unsigned char>(url[0]))) {
        std::string::size_type i = 1;
        while (i < at && (std::isalnum(static_cast<unsigned char>(url[i])) || url[i] == '+' || url[i] == '-' ||
                          url[i] == '.')) {
            ++i;
        }
        if (i + 1 < at && url[i] == ':' && url[i + 1] == '/') {
            keep = i + 1;
            while (keep < at && url[keep] == '/') {
                ++keep;
            }
        }
    }
    return url.substr(0, keep) + kMask + url.substr(at);
}

// A caller's URL is one line of the log: a line break or other control byte in it, which
// libcurl would refuse anyway, is written as %XX so that it cannot start a forged line.
std::string escapeControlBytes(std::string text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string escaped;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7f) {
            escaped += '%';
            escaped += kHex[byte >> 4];
            escaped += kHex[byte & 0x0f];
        } else {
            escaped += c;
        }
    }
    return escaped;
}

std::string maskPassword(const std::string& url) {
    const ParsedUrl parsed(url);
    if (!parsed.parsed()) {
        return maskUpToLastAt(url);
    }
    const auto password = parsed.part(CURLUPART_PASSWORD);
    if (!password || password->empty()) {
        return url;
    }
    // The masked text is read back by libcurl: only a password it reads as the mask, with
    // every other part unchanged, is logged that way.
    if (const auto masked = replacePassword(url, *password); masked && readsAsMasked(*masked, parsed)) {
        return *masked;
    }
    return maskUpToLastAt(url);
}

}  // namespace

std::string redactPassword(const std::string& url) { return escapeControlBytes(maskPassword(url)); }

}  // namespace vx::shared::agents::measurements::http
