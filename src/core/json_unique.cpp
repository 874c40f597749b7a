/*
 * Runs nlohmann's parser with a callback that keeps one set of keys per open object, so a repeated
 * key turns an otherwise valid text into an Error.
 */
#include "core/json_unique.h"

#include <set>
#include <string>
#include <vector>
#include <nlohmann/json.hpp>

namespace core {

Result<nlohmann::json> parse_json_unique(std::string_view text) {
  std::vector<std::set<std::string>> open_objects;
  bool duplicate = false;
  std::string duplicate_key;
  auto check = [&](int depth, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
    (void)depth;
    using E = nlohmann::json::parse_event_t;
    switch (event) {
      case E::object_start: open_objects.emplace_back(); break;
      case E::object_end:
        if (!open_objects.empty()) open_objects.pop_back();
        break;
      case E::key:
        // Only the innermost object's set is asked: {"a":{"a":1}} passes, while {"a":1,"a":2}
        // fails.
        if (!open_objects.empty() && !open_objects.back().insert(parsed.get<std::string>()).second) {
          if (!duplicate) duplicate_key = parsed.get<std::string>();
          duplicate = true;
        }
        break;
      default: break;
    }
    return true;
  };
  try {
    auto value = nlohmann::json::parse(text.begin(), text.end(), check);
    // A syntax error throws before this point, so it is reported in preference to a duplicate.
    if (duplicate) return Error{"duplicate field `" + duplicate_key + "`"};
    return value;
  } catch (const std::exception& e) {
    return Error{e.what()};
  }
}

}  // namespace core
