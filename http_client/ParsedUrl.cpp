#include "http_client/ParsedUrl.h"

namespace vx::shared::agents::measurements::http {

namespace {

constexpr unsigned int kTransferParseFlags = CURLU_GUESS_SCHEME | CURLU_NON_SUPPORT_SCHEME;

}  // namespace

ParsedUrl::ParsedUrl(const std::string& url) : handle_(curl_url(), &curl_url_cleanup) {
    // libcurl reads the text up to a NUL; what follows would be logged unread.
    parsed_ = handle_ && url.find('\0') == std::string::npos &&
              curl_url_set(handle_.get(), CURLUPART_URL, url.c_str(), kTransferParseFlags) == CURLUE_OK;
}

std::optional<std::string> ParsedUrl::part(CURLUPart which) const {
    char* text = nullptr;
    if (!parsed_ || curl_url_get(handle_.get(), which, &text, 0) != CURLUE_OK || text == nullptr) {
        return std::nullopt;
    }
    std::string copy(text);
    curl_free(text);
    return copy;
}

}  // namespace vx::shared::agents::measurements::http
