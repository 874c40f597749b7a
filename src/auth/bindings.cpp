/*
 * Asks the platform to link or unlink a WeChat login, a payout wallet or a phone, and starts a
 * token refresh on demand. The two URL queries share one coroutine and the two unbinds another, so
 * each public function adds just its path and, for the URLs, its failure text. A request that
 * brings back no envelope ends with the request layer's error; one that does is judged by its code
 * through the helpers of api/reply.h.
 */
#include "auth/bindings.h"

#include <optional>
#include <utility>

#include <nlohmann/json.hpp>

#include "api/api.h"
#include "api/reply.h"
#include "state/app.h"

namespace auth {

namespace {

namespace texts {
constexpr std::string_view bind_url_failed = "获取绑定URL失败";
constexpr std::string_view pay_bind_url_failed = "获取提现绑定URL失败";
constexpr std::string_view unbind_failed = "解绑失败";
constexpr std::string_view bind_failed = "绑定失败";
constexpr std::string_view phone_registered =
    "该手机号已注册，请用手机号登录该账号，并在其账户页绑定微信，即可将两个账号（含余额）合并";
}  // namespace texts

// Each task below is made before its co_await, so no temporary spans a
// suspension (g++ 12 destroys such temporaries twice).

core::Task<core::Result<std::string>> fetch_bind_url(state::App& app, std::string_view path, std::string role,
                                                     std::string_view fallback) {
  auto request = api::authorized_get<std::string>(app, api::api_url(app, path, {{"role", role}}));
  auto reply = co_await std::move(request);
  // No envelope arrived, so the request layer's error goes out as it is; fallback plays a part
  // once a reply with a nonzero code has come without a message.
  if (!reply) co_return std::move(reply).error();
  co_return api::take_data(std::move(*reply), fallback);
}

core::Task<core::Result<void>> unbind(state::App& app, std::string_view path) {
  auto request = api::authorized_delete<nlohmann::json>(app, api::api_url(app, path));
  auto reply = co_await std::move(request);
  if (!reply) co_return std::move(reply).error();
  // The data of the reply is ignored, so a code 0 without data is a success here, unlike in
  // fetch_bind_url.
  co_return api::accept_code(*reply, texts::unbind_failed);
}

}  // namespace

core::Task<core::Result<std::string>> wechat_bind_url(state::App& app, std::string role) {
  // Path and fallback travel as views into the coroutine's frame, so they must point at text that
  // outlives the task, as these literals do.
  return fetch_bind_url(app, "/user/wechat/bind-url", std::move(role), texts::bind_url_failed);
}

core::Task<core::Result<std::string>> wechat_pay_bind_url(state::App& app, std::string role) {
  return fetch_bind_url(app, "/user/wechat/pay-bind-url", std::move(role), texts::pay_bind_url_failed);
}

core::Task<core::Result<void>> wechat_unbind(state::App& app) { return unbind(app, "/user/wechat"); }

core::Task<core::Result<void>> wechat_pay_unbind(state::App& app) { return unbind(app, "/user/wechat/pay"); }

core::Task<core::Result<void>> bind_phone(state::App& app, std::string phone, std::string code) {
  // "code" first, like the SMS login body.
  nlohmann::ordered_json body;
  body["code"] = std::move(code);
  body["phone"] = std::move(phone);
  auto request = api::authorized_post<nlohmann::json>(app, api::api_url(app, "/user/phone/bind"), api::JsonBody(body));
  auto reply = co_await std::move(request);
  if (!reply) co_return std::move(reply).error();
  // Must come before accept_code, which would treat 40904 like any other nonzero code and prefer
  // the platform's message to the merge advice.
  if (reply->code == code_phone_registered) co_return core::Error{std::string(texts::phone_registered)};
  co_return api::accept_code(*reply, texts::bind_failed);
}

core::Task<core::Result<void>> refresh_access(state::App& app) {
  // A copy of the slot's value, taken before the refresh starts; a logged-out client passes an
  // empty optional.
  std::optional<std::string> carried = app.state().jwt.get();
  auto refresh = api::refresh_access_token(app, std::move(carried));
  co_return co_await std::move(refresh);
}

}  // namespace auth
