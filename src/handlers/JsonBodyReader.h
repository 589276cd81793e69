#pragma once

#include <json/value.h>

#include <string>

namespace vx::rc::vault_accessor::handlers {

enum class JsonBody { Parsed, TooManyValues, Invalid };

// Reads a request body with the classic reader (default features, so comments are
// accepted, and comment collection on), once the value count shows the document it builds
// stays small. Nesting deeper than the reader goes is a failed parse like any other.
JsonBody readJsonBody(const std::string& body, Json::Value& root);

}  // namespace vx::rc::vault_accessor::handlers
