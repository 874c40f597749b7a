#pragma once

// The platform request layer: the reply envelope, authorised requests with
// their one token refresh, and the refresh itself.
//
//   // GET {base}/supplier-client/version-policy?target=…&arch=…
//   auto url = api::api_url(app, "/supplier-client/version-policy", {{"target", target}, {"arch", arch}});
//   auto reply = co_await api::authorized_get<VersionPolicy>(app, url);
//   if (!reply) co_return reply.error();             // "未登录", "网络错误: …", …
//   if (reply->code != 0) …reply->message…;          // the caller reads code and data
//   if (!reply->data) co_return core::Error{std::string(api::texts::empty_data)};

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json_fwd.hpp>

#include "core/json.h"
#include "core/json_record.h"
#include "core/result.h"
#include "core/runtime.h"

namespace state { class App; }

namespace api {

namespace texts {
inline constexpr std::string_view not_logged_in = "未登录";
inline constexpr std::string_view network_error = "网络错误: {}";
inline constexpr std::string_view parse_error = "响应解析失败: {}";
inline constexpr std::string_view client_build_error = "HTTP 客户端构建失败: {}";
inline constexpr std::string_view empty_data = "响应数据为空";
inline constexpr std::string_view login_expired = "登录已过期，请重新登录";
// The one text of every decoding failure of a reply.
inline constexpr std::string_view decode_error = "error decoding response body";
}  // namespace texts

// The platform's answer to 40101: the access token is no longer valid.
inline constexpr std::int32_t code_token_invalid = 40101;

// Total time of each authorised send, and the bound of a refresh (scaled by
// VELMORASTIC_TIME_SCALE) so that a stalled one cannot hold the refresh lock.
inline constexpr std::chrono::milliseconds request_time_limit{15000};
std::chrono::milliseconds refresh_time_limit();

// The envelope of every platform reply.
template <class T>
struct ApiResponse {
  std::int32_t code = 0;
  std::optional<T> data;
  std::optional<std::string> message;

  static constexpr auto json_record() {
    using namespace core::json;
    return record("ApiResponse", field("code", &ApiResponse::code), field("data", &ApiResponse::data),
                  field("message", &ApiResponse::message));
  }
};

// A reply that did not decode. Its text is always texts::decode_error; the
// cause is for tests and developers, never shown or logged.
struct DecodeFailure {
  std::string cause;
  std::string_view text() const { return texts::decode_error; }
};

// Decodes a whole reply body as the envelope of T. Pure; neither the status
// nor the content type is looked at.
template <class T>
core::Result<ApiResponse<T>, DecodeFailure> read_api_response(std::string_view body) {
  auto decoded = core::json::decode<ApiResponse<T>>(body);
  if (!decoded) return DecodeFailure{std::move(decoded).error().reason};
  return std::move(*decoded);
}

// {api_base}{path}?k=v&… with every value percent-encoded (plain names and
// numbers come out unchanged).
std::string api_url(const state::App& app, std::string_view path,
                    std::initializer_list<std::pair<std::string_view, std::string_view>> query = {});

// A JSON request body, serialised compactly when it is made.
class JsonBody {
 public:
  JsonBody(const nlohmann::json& value);
  JsonBody(const nlohmann::ordered_json& value);
  const std::string& text() const { return text_; }
  // Why the value could not be serialised, or empty.
  const std::string& error() const { return error_; }

 private:
  std::string text_;
  std::string error_;
};

// A request that carries no stored access token: the login requests, made
// before there is one. A bearer, when given, is the token the login has just
// obtained.
struct DirectRequest {
  std::string method = "GET";
  std::string url{};
  std::optional<JsonBody> body{};       // sent as application/json
  std::optional<std::string> bearer{};  // "Authorization: Bearer {}"
  std::chrono::milliseconds time_limit{0};  // 0: none
};

namespace detail {
// Decodes one reply into the caller's envelope and answers its code.
using EnvelopeReader = std::function<core::Result<std::int32_t, DecodeFailure>(std::string_view body)>;

template <class T>
EnvelopeReader envelope_reader(std::optional<ApiResponse<T>>& reply) {
  return [&reply](std::string_view text) -> core::Result<std::int32_t, DecodeFailure> {
    auto decoded = read_api_response<T>(text);
    if (!decoded) return std::move(decoded).error();
    reply = std::move(*decoded);
    return reply->code;
  };
}

core::Task<core::Result<void>> authorized_call(state::App& app, std::string method, std::string url,
                                               std::optional<JsonBody> body, EnvelopeReader read);
core::Task<core::Result<void>> direct_call(state::App& app, DirectRequest request, EnvelopeReader read);

template <class T>
core::Task<core::Result<ApiResponse<T>>> authorized(state::App& app, std::string method, std::string url,
                                                    std::optional<JsonBody> body) {
  std::optional<ApiResponse<T>> reply;
  EnvelopeReader read = envelope_reader(reply);
  // Made before the co_await, so no temporary spans the suspension.
  auto call = authorized_call(app, std::move(method), std::move(url), std::move(body), std::move(read));
  auto done = co_await std::move(call);
  if (!done) co_return std::move(done).error();
  co_return std::move(*reply);
}
}  // namespace detail

// Sends a DirectRequest once: no refresh, no expiry handling, the HTTP status
// not looked at. Returns the envelope whatever its code. Errors: "网络错误: {}"
// (also for a bearer that cannot stand in a header, before anything is sent)
// and "响应解析失败: {}".
template <class T = nlohmann::json>
core::Task<core::Result<ApiResponse<T>>> direct_request(state::App& app, DirectRequest request) {
  std::optional<ApiResponse<T>> reply;
  detail::EnvelopeReader read = detail::envelope_reader(reply);
  auto call = detail::direct_call(app, std::move(request), std::move(read));
  auto done = co_await std::move(call);
  if (!done) co_return std::move(done).error();
  co_return std::move(*reply);
}

// One platform request with the access token as bearer and a 15 s total
// limit. On HTTP 401 or code 40101 it refreshes the token once and sends
// again; a second one ends the login ("登录已过期，请重新登录"). Returns the
// envelope whatever its code. Errors: "未登录", "HTTP 客户端构建失败: {}",
// "网络错误: {}", "响应解析失败: {}", or the refresh's own text.
template <class T = nlohmann::json>
core::Task<core::Result<ApiResponse<T>>> authorized_get(state::App& app, std::string url) {
  return detail::authorized<T>(app, "GET", std::move(url), std::nullopt);
}

template <class T = nlohmann::json>
core::Task<core::Result<ApiResponse<T>>> authorized_post(state::App& app, std::string url, JsonBody body) {
  return detail::authorized<T>(app, "POST", std::move(url), std::move(body));
}

template <class T = nlohmann::json>
core::Task<core::Result<ApiResponse<T>>> authorized_delete(state::App& app, std::string url) {
  return detail::authorized<T>(app, "DELETE", std::move(url), std::nullopt);
}

// Exchanges the refresh token for new tokens, one refresh at a time. When the
// jwt slot no longer holds carried_token, another refresh (or a logout) got
// there first and it succeeds without a request. A refusal by the platform or
// a missing refresh token ends the login; network and decoding failures keep
// it. Bounded by time_limit while it holds the refresh lock.
core::Task<core::Result<void>> refresh_access_token(state::App& app, std::optional<std::string> carried_token);
core::Task<core::Result<void>> refresh_access_token(state::App& app, std::optional<std::string> carried_token,
                                                    std::chrono::milliseconds time_limit);

}  // namespace api
