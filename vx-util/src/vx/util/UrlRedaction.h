#pragma once

#include <string>

namespace vx::util {

// The URL with the password of its user information replaced by "***", for log lines:
// "http://svc:pw@host/x" becomes "http://svc:***@host/x". Everything else stays byte for
// byte, so a URL without a password comes back unchanged. A URL without "scheme://" is
// read from its start, as libcurl reads it.
std::string redactPassword(const std::string& url);

}  // namespace vx::util
