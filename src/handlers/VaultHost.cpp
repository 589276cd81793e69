/*
 * Reduces a vault URL to a printable host for failure reports. libcurl's parser extracts the host,
 * the text is cut to 255 bytes, and every byte outside the allowed set is replaced.
 */
#include "handlers/VaultHost.h"

#include <cctype>
#include <utility>

#include "http_client/ParsedUrl.h"

namespace vx::rc::vault_accessor::handlers {

namespace http = vx::shared::agents::measurements::http;

namespace {

// Longer than any DNS name or bracketed IPv6 address with a zone.
constexpr std::size_t kMaxHostLength = 255;

bool isHostByte(unsigned char c) {
    return std::isalnum(c) || c == '.' || c == '-' || c == '_' || c == ':' || c == '[' || c == ']' || c == '%';
}

}  // namespace

std::string vaultHostOf(const std::string& url) {
    const http::ParsedUrl parsed(url);
    auto host = parsed.part(CURLUPART_HOST);
    if (!host) {
        return {};
    }
    std::string text = std::move(*host);
    if (text.size() > kMaxHostLength) {
        text.resize(kMaxHostLength);
    }
    for (auto& c : text) {
        // The cast keeps bytes above 127 out of isalnum's negative, undefined range.
        if (!isHostByte(static_cast<unsigned char>(c))) {
            // Each refused byte becomes exactly one '?', so the length stays at most 255.
            c = '?';
        }
    }
    return text;
}

}  // namespace vx::rc::vault_accessor::handlers
