/*
 * Turns the JSON value found under an argument's key into a typed value, or explains why it does
 * not fit. Each decode gets a pointer that is null when the key is missing; an empty result means
 * failure, with the cause written to the caller's string. A required argument whose key is missing
 * leaves the cause untouched, and the router takes an empty cause as the sign to write its
 * missing-key text. Lists stop at their first bad element and return nothing of what they had
 * read.
 */
#include "lib/command_args.h"

#include <limits>

#include <fmt/format.h>

namespace lib::arg {

std::string describe(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return fmt::format("boolean `{}`", value.get<bool>());
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
      return fmt::format("integer `{}`", value.dump());
    case Json::value_t::number_float:
      return fmt::format("floating point `{}`", value.dump());
    case Json::value_t::string:
      // The replace handler swaps invalid UTF-8 for U+FFFD; the default handler would throw while
      // the error text is being built.
      return "string " + value.dump(-1, ' ', false, Json::error_handler_t::replace);
    case Json::value_t::array:
      return "sequence";
    case Json::value_t::object:
      return "map";
    default:
      return "value";
  }
}

std::string invalid_type(const Json& value, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", describe(value), expected);
}

std::optional<std::string> String::decode(const Json* value, std::string& cause) const {
  if (!value) return std::nullopt;
  if (!value->is_string()) {
    cause = invalid_type(*value, "a string");
    return std::nullopt;
  }
  return value->get<std::string>();
}

std::optional<OptionalString::value_type> OptionalString::decode(const Json* value, std::string& cause) const {
  // Two optionals are nested: the outer one tells that decoding worked, the inner one whether
  // there is a value. Here the outer is set and the inner empty; a plain nullopt would mean
  // failure.
  if (!value || value->is_null()) return std::make_optional<value_type>();
  if (!value->is_string()) {
    cause = invalid_type(*value, "a string");
    return std::nullopt;
  }
  return std::make_optional<value_type>(value->get<std::string>());
}

std::optional<OptionalU32::value_type> OptionalU32::decode(const Json* value, std::string& cause) const {
  if (!value || value->is_null()) return std::make_optional<value_type>();
  constexpr auto max = std::numeric_limits<std::uint32_t>::max();
  // Asked first, since is_number_integer is true for unsigned values too. Comparing in 64 bits
  // keeps 4294967296 from wrapping to 0: it falls through to the invalid value text, as -1 does
  // from the signed branch.
  if (value->is_number_unsigned()) {
    const auto n = value->get<std::uint64_t>();
    if (n <= max) return std::make_optional<value_type>(static_cast<std::uint32_t>(n));
  } else if (value->is_number_integer()) {
    const auto n = value->get<std::int64_t>();
    if (n >= 0 && static_cast<std::uint64_t>(n) <= max) {
      return std::make_optional<value_type>(static_cast<std::uint32_t>(n));
    }
  } else {
    cause = invalid_type(*value, "u32");
    return std::nullopt;
  }
  cause = fmt::format("invalid value: integer `{}`, expected u32", value->dump());
  return std::nullopt;
}

std::optional<Strings::value_type> Strings::decode(const Json* value, std::string& cause) const {
  if (!value) return std::nullopt;
  if (!value->is_array()) {
    cause = invalid_type(*value, "a sequence");
    return std::nullopt;
  }
  value_type out;
  out.reserve(value->size());
  for (const auto& element : *value) {
    if (!element.is_string()) {
      cause = invalid_type(element, "a string");
      return std::nullopt;
    }
    out.push_back(element.get<std::string>());
  }
  return out;
}

std::optional<RecordFields> Records::decode_record(const Json& element, std::string& cause) const {
  const std::size_t n = fields.size();
  if (element.is_object()) {
    // Entries come in the parsed object's (sorted) order, so a type error is
    // reported before a missing field.
    std::vector<std::optional<std::string>> got(n);
    for (const auto& [key, value] : element.items()) {
      for (std::size_t i = 0; i < n; ++i) {
        // An undeclared key matches no field and drops out, whatever the type of its value.
        if (key != fields[i]) continue;
        if (!value.is_string()) {
          cause = invalid_type(value, "a string");
          return std::nullopt;
        }
        got[i] = value.get<std::string>();
        break;
      }
    }
    RecordFields out;
    out.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
      // Checked in declaration order, so with fields a and b both absent the cause names a.
      if (!got[i]) {
        cause = fmt::format("missing field `{}`", fields[i]);
        return std::nullopt;
      }
      out.push_back(std::move(*got[i]));
    }
    return out;
  }
  if (element.is_array()) {
    // Element types are checked before the count.
    RecordFields out;
    out.reserve(n);
    // Reads at most n elements. With n = 2, ["x", 5, 7] fails on the type of 5, while ["x", "y",
    // 7] passes the loop and fails below on its length of 3.
    for (std::size_t i = 0; i < n && i < element.size(); ++i) {
      if (!element[i].is_string()) {
        cause = invalid_type(element[i], "a string");
        return std::nullopt;
      }
      out.push_back(element[i].get<std::string>());
    }
    if (element.size() < n) {
      cause = fmt::format("invalid length {}, expected struct {} with {} elements", element.size(), record_name, n);
      return std::nullopt;
    }
    if (element.size() > n) {
      cause = fmt::format("invalid length {}, expected fewer elements in array", element.size());
      return std::nullopt;
    }
    return out;
  }
  cause = invalid_type(element, "struct " + record_name);
  return std::nullopt;
}

std::optional<Records::value_type> Records::decode(const Json* value, std::string& cause) const {
  if (!value) return std::nullopt;
  if (!value->is_array()) {
    cause = invalid_type(*value, "a sequence");
    return std::nullopt;
  }
  value_type out;
  out.reserve(value->size());
  for (const auto& element : *value) {
    auto record = decode_record(element, cause);
    if (!record) return std::nullopt;
    out.push_back(std::move(*record));
  }
  return out;
}

}  // namespace lib::arg
