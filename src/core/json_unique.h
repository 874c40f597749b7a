#pragma once

// JSON parsing that refuses a key given twice in one object (nlohmann keeps
// the last one silently).

#include <string_view>

#include <nlohmann/json.hpp>

#include "core/result.h"

namespace core {

// Parses the whole text; fails on syntax errors, invalid UTF-8, trailing text
// and duplicate keys, with the parser's cause.
Result<nlohmann::json> parse_json_unique(std::string_view text);

}  // namespace core
