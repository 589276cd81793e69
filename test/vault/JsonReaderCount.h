#pragma once

#include <json/reader.h>
#include <json/value.h>

#include <cstddef>
#include <string>

namespace vx::test {

inline std::size_t countValues(const Json::Value& value) {
    std::size_t values = 1;
    for (const auto& member : value) {
        values += countValues(member);
    }
    return values;
}

// Every value the classic reader builds, counted in what it left, even after a failure. A
// value a repeated key replaced is gone from it; it came from a token of its own, which the
// value count counts all the same.
inline std::size_t valuesBuiltByReader(const std::string& body) {
    Json::Value root;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    Json::Reader reader;
#pragma GCC diagnostic pop
    try {
        reader.parse(body.data(), body.data() + body.size(), root, false);  // as the service reads
    } catch (const Json::Exception&) {
        // deeper than the reader goes; what it built so far stays in root
    }
    return countValues(root);
}

}  // namespace vx::test
