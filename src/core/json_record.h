#pragma once

// Declaring a JSON record: its name, and its fields with their keys in declared
// order. Light on purpose, so headers that declare records stay cheap; reading
// and writing live in core/json.h.
//
//   struct LoginData {
//     std::string accessToken;
//     std::optional<std::string> refreshToken;   // optional: absent or null is none
//
//     static constexpr auto json_record() {
//       using namespace core::json;
//       return record("LoginData", field("accessToken", &LoginData::accessToken),
//                     field("refreshToken", &LoginData::refreshToken));
//     }
//   };
//
// A field whose member is std::optional may be absent or null; every other
// field is required unless marked .default_if_absent(), which keeps the
// member's default when the key is absent (null still fails).

#include <cstddef>
#include <string_view>
#include <tuple>

namespace core::json {

template <class T, class M>
struct Field {
  using Owner = T;
  using Member = M;

  std::string_view key;
  M T::*member;
  bool absent_ok = false;

  // The key may be left out; the member then keeps its default value.
  constexpr Field default_if_absent() const {
    Field f = *this;
    f.absent_ok = true;
    return f;
  }
};

template <class T, class M>
constexpr Field<T, M> field(std::string_view key, M T::*member) {
  return Field<T, M>{key, member};
}

template <class T, class... Fields>
struct Record {
  using Type = T;
  static constexpr std::size_t field_count = sizeof...(Fields);

  std::string_view name;  // names the record in decoding failures ("struct {name}")
  std::tuple<Fields...> fields;
  std::size_t min_elements = sizeof...(Fields);  // shortest accepted array form
  bool object_only = false;

  // Accepts array forms that leave off fields from the end, down to n values.
  constexpr Record min_array_elements(std::size_t n) const {
    Record r = *this;
    r.min_elements = n;
    return r;
  }
  // Refuses the array form (files whose format is an object).
  constexpr Record objects_only() const {
    Record r = *this;
    r.object_only = true;
    return r;
  }
};

template <class T, class... M>
constexpr Record<T, Field<T, M>...> record(std::string_view name, Field<T, M>... fields) {
  return Record<T, Field<T, M>...>{name, std::tuple<Field<T, M>...>{fields...}};
}

}  // namespace core::json
