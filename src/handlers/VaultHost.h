#pragma once

#include <string>

namespace vx::rc::vault_accessor::handlers {

// The host of a vault URL, as libcurl reads the URL (a URL without a scheme is taken as
// libcurl would guess it): no user information, port, path or query. An IPv6 address keeps
// its brackets. Empty when the URL has no host libcurl accepts. A byte outside letters,
// digits and ".-_:[]%" becomes '?', so the text is safe on any single-line report.
std::string vaultHostOf(const std::string& url);

}  // namespace vx::rc::vault_accessor::handlers
