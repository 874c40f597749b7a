#pragma once

// The strict reader of platform records, and the writer of declared records.
//
// Reading works on the raw text in one pass: exactly one JSON value (RFC 8259,
// UTF-8, no byte-order mark, nothing but whitespace after it), at most
// Options::max_depth nested arrays and objects. Records (core/json_record.h)
// are read from an object by exact keys, or from an array of their fields in
// declared order; an undeclared key is skipped (still well-formed), a declared
// key twice fails. Integers come only from integer literals within range;
// floats from any number within range. Skipped values are scanned, not built.
//
// An already parsed value is read by the same rules through ValueReader,
// walking the value without writing it out again.
//
// Member types that can be read and written: bool, the integer types, double,
// std::string, std::optional, std::vector, std::map with string keys (a key
// twice keeps the last value), nlohmann::json (any value), nested records, and
// any type T with the free functions json_read(R&, T&) for the readers R it
// is read with and json_write(const T&) -> nlohmann::ordered_json found by
// argument lookup.

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/json_record.h"
#include "core/result.h"

namespace core::json {

// The compact text of a generic JSON value as it goes out on the wire:
// invalid UTF-8 in texts is replaced instead of throwing.
std::string message_text(const nlohmann::json& message);

// The member `key` of an object; null when there is no such member or the
// value is no object. A null value gives null, so lookups chain.
const nlohmann::json* member(const nlohmann::json* value, std::string_view key);
inline const nlohmann::json* member(const nlohmann::json& value, std::string_view key) { return member(&value, key); }

struct Options {
  // Nested arrays and objects allowed, the outermost value counting as 1.
  int max_depth = 127;
  // Adds "at line L column C" to failures; off for text the reader made itself.
  bool positions = true;
};

// Why a text did not decode: the kind of failure and where ("missing field
// `code` at line 1 column 2"). For logs of tests and developers; callers show
// their own text.
struct DecodeError {
  std::string reason;
};

template <class T>
using DecodeResult = Result<T, DecodeError>;

// A pull reader over one JSON text. Every failure throws Reader::Failure;
// decode() turns it into a DecodeError.
class Reader {
 public:
  struct Failure : std::runtime_error {
    using std::runtime_error::runtime_error;
  };
  enum class Kind { object, array, string, number, boolean, null };

  Reader(std::string_view text, Options options);

  // The kind of the next value (whitespace skipped); fails at the end of the
  // text or on a character that starts no value.
  Kind peek();
  // Consumes a null and returns true when the next value is null.
  bool consume_null();

  // Consumes '{' (expected names the wanted type when something else stands).
  void begin_object(std::string_view expected);
  // Reads the next key (unescaped) and its ':'; false once the '}' is consumed.
  bool next_key(std::string& key);
  void begin_array(std::string_view expected);
  // True when another element follows; false once the ']' is consumed.
  bool next_element();

  std::string read_string();
  bool read_bool();
  std::int64_t read_signed(std::int64_t min, std::int64_t max, std::string_view expected);
  std::uint64_t read_unsigned(std::uint64_t max, std::string_view expected);
  double read_double(std::string_view expected);
  // Any value, as parsed (a key twice keeps its last value).
  nlohmann::json read_any();
  // Reads over the next value without building it; no recursion.
  void skip_value();
  // Fails unless only whitespace is left.
  void finish();

  [[noreturn]] void fail(std::string reason) const;
  // "invalid type: <the next value>, expected <expected>".
  [[noreturn]] void invalid_type(std::string_view expected);
  [[noreturn]] void invalid_length(std::size_t length, std::string_view expected) const;

 private:
  struct Number {
    std::string_view text;
    bool integer = false;
  };
  void skip_whitespace();
  bool at_end() const { return pos_ >= text_.size(); }
  void enter();
  void leave();
  void expect_literal(std::string_view literal);
  void scan_string(std::string* out);
  unsigned read_hex4();
  Number scan_number();
  std::string describe_next();

  std::string_view text_;
  Options options_;
  std::size_t pos_ = 0;
  int depth_ = 0;
  bool first_ = false;  // no element read yet in the innermost open container
};

// serde-style description of a parsed value in failures: "integer `5`",
// "string \"a\"", "map", …; containers are named, not written out.
std::string describe(const nlohmann::json& value);

// The pull reader of Reader over an already parsed value. Failures carry no
// position; objects come in the value's own key order.
class ValueReader {
 public:
  using Failure = Reader::Failure;
  using Kind = Reader::Kind;

  ValueReader(const nlohmann::json& value, Options options);

  Kind peek();
  bool consume_null();
  void begin_object(std::string_view expected);
  bool next_key(std::string& key);
  void begin_array(std::string_view expected);
  bool next_element();
  std::string read_string();
  bool read_bool();
  std::int64_t read_signed(std::int64_t min, std::int64_t max, std::string_view expected);
  std::uint64_t read_unsigned(std::uint64_t max, std::string_view expected);
  double read_double(std::string_view expected);
  // A copy, bounded by max_depth like every container read here.
  nlohmann::json read_any();
  void skip_value();
  void finish() {}

  [[noreturn]] void fail(std::string reason) const;
  [[noreturn]] void invalid_type(std::string_view expected);
  [[noreturn]] void invalid_length(std::size_t length, std::string_view expected) const;

 private:
  struct Open {
    const nlohmann::json* container;
    nlohmann::json::const_iterator next;
  };
  const nlohmann::json& take();
  void enter(std::string_view expected, Kind kind);
  bool advance();

  const nlohmann::json* pending_;  // the next value to read, none between elements
  std::vector<Open> open_;
  Options options_;
};

// A member that keeps a scalar and skips a container without building it (it
// then stays null). For the top level of a text whose whole reading failed.
struct ScalarOnly {
  nlohmann::json value;
};

template <class R>
void json_read(R& r, ScalarOnly& out) {
  const auto kind = r.peek();
  if (kind == Reader::Kind::object || kind == Reader::Kind::array) {
    r.skip_value();
    out.value = nullptr;
  } else {
    out.value = r.read_any();
  }
}

namespace detail {

template <class>
inline constexpr bool always_false = false;

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

template <class T>
struct is_vector : std::false_type {};
template <class T, class A>
struct is_vector<std::vector<T, A>> : std::true_type {};

template <class T>
struct is_string_map : std::false_type {};
template <class V, class C, class A>
struct is_string_map<std::map<std::string, V, C, A>> : std::true_type {};

template <class T>
inline constexpr bool is_json_value = std::is_same_v<T, nlohmann::json> || std::is_same_v<T, nlohmann::ordered_json>;

template <class T>
concept DeclaredRecord = requires { T::json_record(); };
template <class T, class R>
concept CustomRead = requires(R& r, T& v) { json_read(r, v); };
template <class T>
concept CustomWrite = requires(const T& v) { json_write(v); };

template <class I>
constexpr std::string_view integer_name() {
  constexpr bool s = std::is_signed_v<I>;
  switch (sizeof(I)) {
    case 1: return s ? "i8" : "u8";
    case 2: return s ? "i16" : "u16";
    case 4: return s ? "i32" : "u32";
    default: return s ? "i64" : "u64";
  }
}

template <class T>
std::string struct_name(const T& rec) {
  return "struct " + std::string(rec.name);
}

template <class R, class T>
void read(R& r, T& out);

template <class F>
constexpr bool field_required(const F& f) {
  return !is_optional<typename F::Member>::value && !f.absent_ok;
}

template <class R, class T, class Rec>
void read_record_object(R& r, T& out, const Rec& rec) {
  constexpr std::size_t n = Rec::field_count;
  std::array<bool, n> seen{};
  r.begin_object(struct_name(rec));
  std::string key;
  while (r.next_key(key)) {
    bool known = false;
    std::apply(
        [&](const auto&... f) {
          std::size_t i = 0;
          auto try_field = [&](const auto& fd) {
            if (!known && key == fd.key) {
              known = true;
              if (seen[i]) r.fail("duplicate field `" + key + "`");
              seen[i] = true;
              read(r, out.*(fd.member));
            }
            ++i;
          };
          (try_field(f), ...);
        },
        rec.fields);
    if (!known) r.skip_value();
  }
  std::apply(
      [&](const auto&... f) {
        std::size_t i = 0;
        auto check = [&](const auto& fd) {
          if (!seen[i] && field_required(fd)) {
            r.fail("missing field `" + std::string(fd.key) + "`");
          }
          ++i;
        };
        (check(f), ...);
      },
      rec.fields);
}

template <class R, class T, class Rec>
void read_record_array(R& r, T& out, const Rec& rec) {
  constexpr std::size_t n = Rec::field_count;
  r.begin_array(struct_name(rec));
  bool ended = false;
  std::apply(
      [&](const auto&... f) {
        std::size_t i = 0;
        auto element = [&](const auto& fd) {
          if (!ended) {
            if (r.next_element()) {
              read(r, out.*(fd.member));
            } else {
              ended = true;
              if (i < rec.min_elements) {
                r.invalid_length(i, struct_name(rec) + " with " + std::to_string(n) + " elements");
              }
            }
          }
          ++i;
        };
        (element(f), ...);
      },
      rec.fields);
  if (ended) return;
  if (r.next_element()) {
    std::size_t length = n + 1;
    r.skip_value();
    while (r.next_element()) {
      r.skip_value();
      ++length;
    }
    r.invalid_length(length, "fewer elements in array");
  }
}

template <class R, class T>
void read(R& r, T& out) {
  if constexpr (std::is_same_v<T, bool>) {
    out = r.read_bool();
  } else if constexpr (std::is_integral_v<T>) {
    if constexpr (std::is_signed_v<T>) {
      out = static_cast<T>(r.read_signed(std::numeric_limits<T>::min(), std::numeric_limits<T>::max(),
                                         integer_name<T>()));
    } else {
      out = static_cast<T>(r.read_unsigned(std::numeric_limits<T>::max(), integer_name<T>()));
    }
  } else if constexpr (std::is_floating_point_v<T>) {
    out = static_cast<T>(r.read_double(sizeof(T) == 4 ? "f32" : "f64"));
  } else if constexpr (std::is_same_v<T, std::string>) {
    out = r.read_string();
  } else if constexpr (is_optional<T>::value) {
    if (r.consume_null()) {
      out.reset();
    } else {
      out.emplace();
      read(r, *out);
    }
  } else if constexpr (is_json_value<T>) {
    out = r.read_any();
  } else if constexpr (is_vector<T>::value) {
    r.begin_array("a sequence");
    while (r.next_element()) read(r, out.emplace_back());
  } else if constexpr (is_string_map<T>::value) {
    r.begin_object("a map");
    std::string key;
    while (r.next_key(key)) {
      typename T::mapped_type value{};
      read(r, value);
      out.insert_or_assign(key, std::move(value));
    }
  } else if constexpr (DeclaredRecord<T>) {
    static constexpr auto rec = T::json_record();
    const Reader::Kind kind = r.peek();
    if (kind == Reader::Kind::array && !rec.object_only) {
      read_record_array(r, out, rec);
    } else {
      read_record_object(r, out, rec);  // anything else fails there, naming the record
    }
  } else if constexpr (CustomRead<T, R>) {
    json_read(r, out);
  } else {
    static_assert(always_false<T>, "no JSON reading for this type");
  }
}

template <class T>
nlohmann::ordered_json write(const T& value);

template <class T>
nlohmann::ordered_json write(const T& value) {
  using J = nlohmann::ordered_json;
  if constexpr (std::is_same_v<T, bool> || std::is_arithmetic_v<T> || std::is_same_v<T, std::string>) {
    return J(value);
  } else if constexpr (is_optional<T>::value) {
    return value ? write(*value) : J(nullptr);
  } else if constexpr (std::is_same_v<T, nlohmann::ordered_json>) {
    return value;
  } else if constexpr (std::is_same_v<T, nlohmann::json>) {
    // Keeps the generic map's sorted key order.
    return J::parse(value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  } else if constexpr (is_vector<T>::value) {
    J out = J::array();
    for (const auto& v : value) out.push_back(write(v));
    return out;
  } else if constexpr (is_string_map<T>::value) {
    J out = J::object();
    for (const auto& [k, v] : value) out[k] = write(v);
    return out;
  } else if constexpr (DeclaredRecord<T>) {
    static constexpr auto rec = T::json_record();
    J out = J::object();
    std::apply([&](const auto&... f) { ((out[std::string(f.key)] = write(value.*(f.member))), ...); }, rec.fields);
    return out;
  } else if constexpr (CustomWrite<T>) {
    return json_write(value);
  } else {
    static_assert(always_false<T>, "no JSON writing for this type");
  }
}

}  // namespace detail

// Decodes the whole text as T.
template <class T>
DecodeResult<T> decode(std::string_view text, Options options = {}) {
  try {
    Reader reader(text, options);
    T value{};
    detail::read(reader, value);
    reader.finish();
    return value;
  } catch (const Reader::Failure& f) {
    return DecodeError{f.what()};
  }
}

// Decodes an already parsed value (command arguments, frames) by the same
// rules, without writing it out again. Failures carry no position.
template <class T>
DecodeResult<T> decode_value(const nlohmann::json& value, Options options = {}) {
  try {
    ValueReader reader(value, options);
    T out{};
    detail::read(reader, out);
    return out;
  } catch (const Reader::Failure& f) {
    return DecodeError{f.what()};
  }
}

// "invalid type: DESCRIPTION, expected EXPECTED" for a parsed value.
std::string invalid_type_text(const nlohmann::json& value, std::string_view expected);

// The value as JSON; records keep their declared key order, none is null.
template <class T>
nlohmann::ordered_json to_json(const T& value) {
  return detail::write(value);
}

// Compact text of to_json (invalid UTF-8 in texts is replaced, never thrown).
template <class T>
std::string to_text(const T& value, int indent = -1) {
  return to_json(value).dump(indent, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace core::json
