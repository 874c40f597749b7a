/*
 * Returns either a value or an error from a call without throwing; callers test it, then read the
 * side that is present. The general form holds both in a variant, and the void form holds an Error
 * with a flag. Reading the wrong side trips an assert; with asserts disabled the variant still
 * throws std::bad_variant_access, while the void form returns an empty Error.
 */
#pragma once

#include <cassert>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace core {

// A failure as the user reads it: usually the failed step, a colon and the cause.
struct Error {
  std::string text;
};

// A value or an error (by default an Error), like std::expected<T, E>.
template <class T, class E = Error>
class [[nodiscard]] Result {
 public:
  // Implicit, so a function can return a bare value or error. The index fixes the alternative,
  // whatever conversions exist between T and E.
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(E error) : v_(std::in_place_index<1>, std::move(error)) {}

  bool has_value() const { return v_.index() == 0; }
  explicit operator bool() const { return has_value(); }

  T& value() & { assert(has_value()); return std::get<0>(v_); }
  const T& value() const& { assert(has_value()); return std::get<0>(v_); }
  T&& value() && { assert(has_value()); return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const E& error() const& { assert(!has_value()); return std::get<1>(v_); }
  E&& error() && { assert(!has_value()); return std::get<1>(std::move(v_)); }

  template <class U>
  T value_or(U&& fallback) const& {
    return has_value() ? value() : static_cast<T>(std::forward<U>(fallback));
  }

 private:
  std::variant<T, E> v_;
};

template <>
class [[nodiscard]] Result<void, Error> {
 public:
  // A default-constructed void result is a success, which is what ok() returns.
  Result() = default;
  Result(Error error) : error_(std::move(error)), failed_(true) {}

  bool has_value() const { return !failed_; }
  explicit operator bool() const { return has_value(); }
  const Error& error() const& { assert(failed_); return error_; }
  Error&& error() && { assert(failed_); return std::move(error_); }

 private:
  Error error_;
  bool failed_ = false;
};

inline Result<void> ok() { return {}; }

}  // namespace core
