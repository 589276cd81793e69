#pragma once

#include <curl/curl.h>

#include <memory>
#include <optional>
#include <string>

namespace vx::shared::agents::measurements::http {

// A URL as libcurl's transfer reads CURLOPT_URL (its url.c): the scheme guessed when missing,
// any scheme taken. Our handles set neither CURLOPT_DEFAULT_PROTOCOL nor
// CURLOPT_DISALLOW_USERNAME_IN_URL, which would change that.
class ParsedUrl {
public:
    explicit ParsedUrl(const std::string& url);

    bool parsed() const { return parsed_; }
    // The part as written in the URL (still percent-encoded); none when the URL has none.
    std::optional<std::string> part(CURLUPart which) const;

private:
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> handle_;
    bool parsed_ = false;
};

}  // namespace vx::shared::agents::measurements::http
