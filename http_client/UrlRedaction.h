#pragma once

#include <string>

namespace vx::shared::agents::measurements::http {

// The URL with the password of its user information replaced by "***", for log lines:
// "http://svc:pw@host/x" becomes "http://svc:***@host/x", everything else byte for byte, so
// a URL without a password comes back unchanged. The password is the one a transfer reads:
// libcurl's own URL parser finds it, with the flags a transfer parses CURLOPT_URL with, so
// every spelling libcurl accepts is covered ("http:/u:p@h", "http:///u:p@h", no scheme, any
// case). A URL libcurl does not take keeps nothing between a leading "scheme:/" and its last
// '@'. Control bytes (a line break, say) come back as %XX, so the text stays one log line.
std::string redactPassword(const std::string& url);

}  // namespace vx::shared::agents::measurements::http
