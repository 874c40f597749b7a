#pragma once

// Decoders of command arguments. Each reads the value under its camelCase key
// of the invocation's argument object by the strict reader's rules
// (core/json.h), so a record argument is read by the fields it declares; a
// failure carries the reader's cause, which the router puts into
//   "invalid args `KEY` for command `NAME`: CAUSE".
// A required key that is missing has no cause of its own: the router then
// reports "command NAME missing required key KEY". An optional type takes a
// missing key or null as none.
//
// Records are read as JSON objects by key (undeclared keys skipped, entries
// visited in sorted key order, the first missing field named in declaration
// order) or as JSON arrays of their fields in declaration order.

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/json.h"

namespace lib::arg {

template <class T>
struct Arg {
  using value_type = T;
  std::string key;

  std::optional<T> decode(const nlohmann::json* value, std::string& cause) const {
    if (!value) {
      if constexpr (core::json::detail::is_optional<T>::value) return std::make_optional<T>();
      return std::nullopt;
    }
    auto decoded = core::json::decode_value<T>(*value);
    if (!decoded) {
      cause = std::move(decoded).error().reason;
      return std::nullopt;
    }
    return std::make_optional<T>(std::move(*decoded));
  }
};

template <class T>
Arg<T> value(std::string key) {
  return {std::move(key)};
}
inline Arg<std::string> string(std::string key) { return {std::move(key)}; }
inline Arg<std::optional<std::string>> optional_string(std::string key) { return {std::move(key)}; }
inline Arg<std::optional<std::uint32_t>> optional_u32(std::string key) { return {std::move(key)}; }
inline Arg<std::vector<std::string>> strings(std::string key) { return {std::move(key)}; }
// A list of a declared record (core/json_record.h), e.g. records<ModelFileSpec>("modelFiles").
template <class Record>
Arg<std::vector<Record>> records(std::string key) {
  return {std::move(key)};
}

}  // namespace lib::arg
