#pragma once

#include <cstddef>
#include <string>

namespace vx::rc::vault_accessor::handlers {

// JsonCpp spends about 100 to 170 bytes per value it holds, so a body of "[0,0,0,...]"
// near the request size limit would grow into hundreds of megabytes once parsed. A real
// request holds a few values per secret id; more than this is refused before parsing.
constexpr std::size_t kMaxJsonValues = 64 * 1024;

// An upper bound on the values in a JSON text, counted without parsing it: every value
// but the first follows a "," or opens a container. Text inside strings is skipped; a
// malformed body is left to the parser to refuse.
bool exceedsJsonValueLimit(const std::string& body);

}  // namespace vx::rc::vault_accessor::handlers
