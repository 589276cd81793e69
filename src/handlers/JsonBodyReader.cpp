#include "handlers/JsonBodyReader.h"

#include <json/reader.h>

#include "handlers/JsonValueLimit.h"

namespace vx::rc::vault_accessor::handlers {

JsonBody readJsonBody(const std::string& body, Json::Value& root) {
    if (exceedsJsonValueLimit(body)) {
        return JsonBody::TooManyValues;
    }
    // The classic reader keeps the accepted input exactly as callers have always sent it.
    // It reads the counted bytes in place rather than from a copy of its own. Comments are
    // skipped, not collected: collecting them scans back over the body for every comment,
    // which made a body of many comments cost minutes of CPU, and nothing reads them.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    Json::Reader reader;
    try {
        return reader.parse(body.data(), body.data() + body.size(), root, false) ? JsonBody::Parsed
                                                                                : JsonBody::Invalid;
    } catch (const Json::Exception&) {
        return JsonBody::Invalid;  // deeper than the reader's stack limit
    }
#pragma GCC diagnostic pop
}

}  // namespace vx::rc::vault_accessor::handlers
