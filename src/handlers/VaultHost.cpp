#include "handlers/VaultHost.h"

#include <curl/curl.h>

#include <cctype>
#include <memory>

namespace vx::rc::vault_accessor::handlers {

namespace {

// Longer than any DNS name or bracketed IPv6 address with a zone.
constexpr std::size_t kMaxHostLength = 255;

bool isHostByte(unsigned char c) {
    return std::isalnum(c) || c == '.' || c == '-' || c == '_' || c == ':' || c == '[' || c == ']' || c == '%';
}

}  // namespace

std::string vaultHostOf(const std::string& url) {
    const std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> parsed(curl_url(), &curl_url_cleanup);
    if (!parsed ||
        curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), CURLU_GUESS_SCHEME | CURLU_NON_SUPPORT_SCHEME) !=
            CURLUE_OK) {
        return {};
    }
    char* host = nullptr;
    if (curl_url_get(parsed.get(), CURLUPART_HOST, &host, 0) != CURLUE_OK || host == nullptr) {
        return {};
    }
    std::string text(host);
    curl_free(host);
    if (text.size() > kMaxHostLength) {
        text.resize(kMaxHostLength);
    }
    for (auto& c : text) {
        if (!isHostByte(static_cast<unsigned char>(c))) {
            c = '?';
        }
    }
    return text;
}

}  // namespace vx::rc::vault_accessor::handlers
