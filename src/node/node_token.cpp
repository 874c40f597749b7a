/*
 * Requests a token over the authorized API, turns a failed request, a non-zero code or a reply
 * without data into one error, and keeps the last good token in the state for when a later fetch
 * fails.
 */
#include "node/node_token.h"

#include <nlohmann/json.hpp>

#include "api/api.h"
#include "api/login_records.h"
#include "credentials/credentials.h"
#include "node/log.h"
#include "state/app.h"

namespace node {

core::Task<core::Result<std::string>> fetch_node_token(state::App& app) {
  api::JsonBody body{nlohmann::json::object()};
  auto url = api::api_url(app, "/auth/supplier/node-token");
  auto reply = co_await api::authorized_post<api::NodeTokenData>(app, std::move(url), std::move(body));
  if (!reply) co_return std::move(reply).error();
  if (reply->code != 0) co_return core::Error{reply->message.value_or(std::string(texts::node_token_failed))};
  if (!reply->data) co_return core::Error{std::string(api::texts::empty_data)};
  std::string token = reply->data->nodeToken;
  // Set first, because persist_credentials is given only app and so takes the token from there.
  // The failures above return earlier and leave the cached token as it was.
  app.state().node_token.set(token);
  credentials::persist_credentials(app);
  co_return token;
}

core::Task<std::optional<std::string>> token_for_attempt(state::App& app) {
  auto fresh = co_await fetch_node_token(app);
  if (fresh) co_return std::move(*fresh);
  connection_logger()->warn("现取 node_token 失败，回退缓存值: {}", fresh.error().text);
  auto cached = app.state().node_token.get();
  if (cached) co_return cached;
  connection_logger()->warn("无可用 node_token，退出重连循环");
  co_return std::nullopt;
}

}  // namespace node
