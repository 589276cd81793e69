#pragma once

#include <cstddef>
#include <string_view>

namespace vx::rc::vault_accessor::handlers {

// JsonCpp spends about 100 to 170 bytes per value it holds, so a body of "[0,0,0,...]"
// near the request size limit would grow into hundreds of megabytes once parsed. A real
// request holds a few values per secret id; more than this is refused before parsing.
constexpr std::size_t kMaxJsonValues = 64 * 1024;
// The upper end of that, for paying for values kept beyond the parse.
constexpr std::size_t kBytesPerJsonValue = 170;

// An upper bound on the values Json::Reader (default features) builds from text, counted
// without parsing it: every token that can start a value outside strings and comments (a
// string, a run of number or literal bytes, "[", "{"), plus one for the element a failed
// read leaves behind. Only where tokens start is read the reader's way; which tokens the
// reader turns into values (its grammar, its separators, its depth) is never assumed.
std::size_t countJsonValues(std::string_view text);

// True when the reader could build more than kMaxJsonValues values from the body. Every
// counted token takes at least one byte, so a shorter body needs no scan.
bool exceedsJsonValueLimit(std::string_view body);

}  // namespace vx::rc::vault_accessor::handlers
