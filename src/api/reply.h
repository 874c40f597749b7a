#pragma once

// Judging a reply envelope the way every command of the platform does: code 0
// is success; otherwise the platform's message when it sent one (an empty one
// too), else the command's own text.

#include <string>
#include <string_view>
#include <utility>

#include "api/api.h"
#include "core/result.h"

namespace api {

// Success for code 0, whatever the data holds.
template <class T>
core::Result<void> accept_code(const ApiResponse<T>& reply, std::string_view fallback) {
  if (reply.code != 0) return core::Error{reply.message.value_or(std::string(fallback))};
  return core::ok();
}

// The data of a code-0 reply; "响应数据为空" when there is none.
template <class T>
core::Result<T> take_data(ApiResponse<T>&& reply, std::string_view fallback) {
  if (reply.code != 0) return core::Error{reply.message.value_or(std::string(fallback))};
  if (!reply.data) return core::Error{std::string(texts::empty_data)};
  return std::move(*reply.data);
}

}  // namespace api
