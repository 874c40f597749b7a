#pragma once

// Decoders of command arguments. Each reads the value under its camelCase key
// of the invocation's argument object; a failure carries the decoder's cause,
// which the router puts into
//   "invalid args `KEY` for command `NAME`: CAUSE".
// A required key that is missing has no cause of its own: the router then
// reports "command NAME missing required key KEY".
//
// Records are read as JSON objects by key (undeclared keys skipped, entries
// visited in sorted key order, the first missing field named in declaration
// order) or as JSON arrays of their fields in declaration order. Every record
// field is a string.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace lib::arg {

using Json = nlohmann::json;

// serde-style description of a value for causes: "integer `5`", "map", ….
std::string describe(const Json& value);
// "invalid type: DESCRIPTION, expected EXPECTED".
std::string invalid_type(const Json& value, std::string_view expected);

// A required string.
struct String {
  using value_type = std::string;
  std::string key;
  std::optional<value_type> decode(const Json* value, std::string& cause) const;
};

// A string that may be absent: a missing key or null gives nothing.
struct OptionalString {
  using value_type = std::optional<std::string>;
  std::string key;
  std::optional<value_type> decode(const Json* value, std::string& cause) const;
};

// An unsigned 32-bit integer that may be absent (missing key or null).
struct OptionalU32 {
  using value_type = std::optional<std::uint32_t>;
  std::string key;
  std::optional<value_type> decode(const Json* value, std::string& cause) const;
};

// A required array of strings.
struct Strings {
  using value_type = std::vector<std::string>;
  std::string key;
  std::optional<value_type> decode(const Json* value, std::string& cause) const;
};

// The fields of one record, in the declaration order of its field names.
using RecordFields = std::vector<std::string>;

// A required array of records whose fields are all strings.
struct Records {
  using value_type = std::vector<RecordFields>;
  std::string key;
  std::string record_name;          // e.g. "ModelFileSpec", named in causes
  std::vector<std::string> fields;  // declaration order, e.g. {"role", "filename"}
  std::optional<value_type> decode(const Json* value, std::string& cause) const;
  // One element alone (exposed for the tests and for typed records).
  std::optional<RecordFields> decode_record(const Json& element, std::string& cause) const;
};

// Records turned into a type of the caller's by `make`.
template <class T>
struct RecordsOf {
  using value_type = std::vector<T>;
  Records records;
  T (*make)(RecordFields&&);
  std::string key;
  std::optional<value_type> decode(const Json* value, std::string& cause) const {
    auto raw = records.decode(value, cause);
    if (!raw) return std::nullopt;
    value_type out;
    out.reserve(raw->size());
    for (auto& fields : *raw) out.push_back(make(std::move(fields)));
    return out;
  }
};

inline String string(std::string key) { return {std::move(key)}; }
inline OptionalString optional_string(std::string key) { return {std::move(key)}; }
inline OptionalU32 optional_u32(std::string key) { return {std::move(key)}; }
inline Strings strings(std::string key) { return {std::move(key)}; }
inline Records records(std::string key, std::string record_name, std::vector<std::string> fields) {
  return {std::move(key), std::move(record_name), std::move(fields)};
}
template <class T>
RecordsOf<T> records(std::string key, std::string record_name, std::vector<std::string> fields,
                     T (*make)(RecordFields&&)) {
  Records r{key, std::move(record_name), std::move(fields)};
  return RecordsOf<T>{std::move(r), make, std::move(key)};
}

}  // namespace lib::arg
