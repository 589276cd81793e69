#pragma once

#include <cstddef>
#include <string_view>

namespace vx::rc::vault_accessor::handlers {

// JsonCpp spends about 100 to 170 bytes per value it holds, so a body of "[0,0,0,...]"
// near the request size limit would grow into hundreds of megabytes once parsed. A real
// request holds a few values per secret id; more than this is refused before parsing.
constexpr std::size_t kMaxJsonValues = 64 * 1024;

// Json::Reader throws instead of reading a value nested deeper than this many containers
// (JsonCpp's JSONCPP_DEPRECATED_STACK_LIMIT).
constexpr std::size_t kReaderDepthLimit = 1000;

// An upper bound on the values Json::Reader (default features) builds from text, counted
// without parsing it. Strings and comments are skipped exactly as the reader reads them;
// every value but the root follows a "," or opens a container. Counting stops where the
// reader stops building: a string or comment it cannot finish, or nesting past its depth.
std::size_t countJsonValues(std::string_view text);

// True when the reader could build more than kMaxJsonValues values from the body. Every
// value takes at least one byte, so a shorter body needs no scan.
bool exceedsJsonValueLimit(std::string_view body);

}  // namespace vx::rc::vault_accessor::handlers
