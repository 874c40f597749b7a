#pragma once

// The node token the WebSocket connects with: fetched afresh before every
// connection attempt, the cached one when the fetch fails.
//
//   auto token = co_await node::token_for_attempt(app);  // none: give up

#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "core/runtime.h"

namespace state { class App; }

namespace node {

// POST /auth/supplier/node-token; the new token is stored and written to
// auth.json before it is returned. Errors: the request layer's texts, the
// envelope's message or "获取节点 Token 失败", "响应数据为空".
core::Task<core::Result<std::string>> fetch_node_token(state::App& app);

// A fresh token, else the cached one; none when neither can be had.
core::Task<std::optional<std::string>> token_for_attempt(state::App& app);

namespace texts {
inline constexpr std::string_view node_token_failed = "获取节点 Token 失败";
}

}  // namespace node
