#include "auth/login.h"

#include <string_view>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "api/api.h"
#include "core/log.h"
#include "core/text.h"
#include "credentials/credentials.h"
#include "state/app.h"

namespace auth {

namespace {

auto logger() { return core::logger("app_lib::auth"); }

namespace texts {
constexpr std::string_view send_failed = "发送失败";
constexpr std::string_view login_failed = "登录失败";
constexpr std::string_view authorize_failed = "获取微信授权URL失败";
constexpr std::string_view status_failed = "查询登录状态失败";
constexpr std::string_view not_saved = "登录信息保存失败，重启后需要重新登录: {}";
}  // namespace texts

// The two logins word a refused node token differently.
struct NodeTokenTexts {
  std::string_view log_line;  // code, message
  std::string_view fallback;
};
constexpr NodeTokenTexts sms_node_token{"获取节点 Token 失败: code={} msg={}", "获取节点 Token 失败"};
constexpr NodeTokenTexts wechat_node_token{"微信登录获取节点 Token 失败: code={} msg={}", "获取节点Token失败"};

core::Error empty_data() { return core::Error{std::string(api::texts::empty_data)}; }

// The platform's message whenever it sent one (an empty one too), else ours.
template <class T>
core::Error refusal(const api::ApiResponse<T>& reply, std::string_view fallback) {
  return core::Error{reply.message.value_or(std::string(fallback))};
}

// Each task below is made before its co_await, so no temporary spans a
// suspension (g++ 12 destroys such temporaries twice).

// GET of an anonymous query whose data is the answer.
template <class T>
core::Task<core::Result<T>> query(state::App& app, std::string url, std::string_view fallback) {
  api::DirectRequest request{.method = "GET", .url = std::move(url), .time_limit = login_time_limit};
  auto sent = api::direct_request<T>(app, std::move(request));
  auto reply = co_await std::move(sent);
  if (!reply) co_return std::move(reply).error();
  if (reply->code != 0) co_return refusal(*reply, fallback);
  if (!reply->data) co_return empty_data();
  co_return std::move(*reply->data);
}

core::Task<core::Result<std::string>> fetch_node_token(state::App& app, std::string access_token,
                                                       NodeTokenTexts texts) {
  api::DirectRequest request{.method = "POST",
                             .url = api::api_url(app, "/auth/supplier/node-token"),
                             .bearer = std::move(access_token),
                             .time_limit = login_time_limit};
  auto sent = api::direct_request<api::NodeTokenData>(app, std::move(request));
  auto reply = co_await std::move(sent);
  if (!reply) co_return std::move(reply).error();
  if (reply->code != 0) {
    logger()->warn(fmt::runtime(texts.log_line), reply->code, reply->message.value_or(""));
    co_return refusal(*reply, texts.fallback);
  }
  if (!reply->data) co_return empty_data();
  co_return std::move(reply->data->nodeToken);
}

// Replaces the three slots, one lock at a time, then writes auth.json from
// them, so the file always mirrors the slots. A failed write keeps the login
// in memory but is answered: the user must know it will not survive a restart.
core::Result<void> store_login(state::App& app, std::string jwt, std::string node_token,
                               std::optional<std::string> refresh) {
  auto& s = app.state();
  s.jwt.set(std::move(jwt));
  s.node_token.set(std::move(node_token));
  s.refresh_token.set(std::move(refresh));  // none drops a refresh token of an earlier login
  auto saved = credentials::save_credentials(app);
  if (!saved) return core::Error{fmt::format(fmt::runtime(texts::not_saved), saved.error().text)};
  return core::ok();
}

}  // namespace

core::Task<core::Result<void>> send_sms(state::App& app, std::string phone) {
  api::DirectRequest request{.method = "POST",
                             .url = api::api_url(app, "/auth/supplier/sms/send"),
                             .body = api::JsonBody(nlohmann::ordered_json{{"phone", std::move(phone)}}),
                             .time_limit = login_time_limit};
  auto sent = api::direct_request<nlohmann::json>(app, std::move(request));
  auto reply = co_await std::move(sent);
  if (!reply) co_return std::move(reply).error();
  if (reply->code != 0) co_return refusal(*reply, texts::send_failed);
  co_return core::ok();  // the data, if any, means nothing
}

core::Task<core::Result<void>> login(state::App& app, std::string phone, std::string code) {
  // "code" first, compact: the platform reads the body in this form.
  nlohmann::ordered_json body{{"code", std::move(code)}, {"phone", phone}};
  api::DirectRequest request{.method = "POST",
                             .url = api::api_url(app, "/auth/supplier/login"),
                             .body = api::JsonBody(body),
                             .time_limit = login_time_limit};
  auto sent = api::direct_request<api::LoginData>(app, std::move(request));
  auto reply = co_await std::move(sent);
  if (!reply) co_return std::move(reply).error();
  if (reply->code != 0) {
    logger()->warn("验证码登录失败: code={} msg={}", reply->code, reply->message.value_or(""));
    co_return refusal(*reply, texts::login_failed);
  }
  if (!reply->data) co_return empty_data();
  api::LoginData tokens = std::move(*reply->data);

  auto fetch = fetch_node_token(app, tokens.accessToken, sms_node_token);
  auto node_token = co_await std::move(fetch);
  if (!node_token) co_return std::move(node_token).error();

  auto stored = store_login(app, std::move(tokens.accessToken), std::move(*node_token), std::move(tokens.refreshToken));
  logger()->info("验证码登录成功: phone={}", core::mask_phone(phone));
  co_return stored;
}

core::Task<core::Result<std::string>> wechat_authorize(state::App& app, std::string role) {
  std::string url = api::api_url(app, "/auth/wechat/authorize", {{"role", role}});
  auto task = query<std::string>(app, std::move(url), texts::authorize_failed);
  co_return co_await std::move(task);
}

core::Task<core::Result<api::WechatLoginStatus>> wechat_login_status(state::App& app, std::string state) {
  std::string url = api::api_url(app, "/auth/wechat/login-status", {{"state", state}});
  auto task = query<api::WechatLoginStatus>(app, std::move(url), texts::status_failed);
  co_return co_await std::move(task);
}

core::Task<core::Result<void>> login_with_wechat(state::App& app, std::string token,
                                                 std::optional<std::string> refresh_token) {
  // The platform's answer to the node-token request is the only check of the token.
  auto fetch = fetch_node_token(app, token, wechat_node_token);
  auto node_token = co_await std::move(fetch);
  if (!node_token) co_return std::move(node_token).error();

  auto stored = store_login(app, std::move(token), std::move(*node_token), std::move(refresh_token));
  logger()->info("微信扫码登录成功");
  co_return stored;
}

}  // namespace auth
