/*
 * Sends requests to the platform and renews the stored login when the platform rejects its token.
 * Each request is built, given its bearer and body, and sent; the outcome is reduced to a Sent,
 * whose kind each caller turns into its own error text. A complete body goes to a reader supplied
 * by the caller, which fills the typed envelope and returns only its code. The jwt and
 * refresh_token slots of the app state are shared by all calls, and new tokens are written to them
 * only under the refresh lock. An authorised call therefore reads the jwt again for every send.
 */
#include "api/api.h"

#include <fstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "api/login_records.h"
#include "credentials/credentials.h"
#include "core/http.h"
#include "core/log.h"
#include "core/text.h"
#include "core/timing.h"
#include "state/app.h"

namespace api {

namespace {

using namespace std::string_view_literals;
using core::http::Request;

auto logger() { return core::logger("app_lib::api"); }

core::Error failure(std::string_view pattern, std::string_view cause) {
  // The pattern is a parameter, so fmt can't check it at compile time and needs runtime(). Each
  // pattern passed in must have a single {} for the cause.
  return core::Error{fmt::format(fmt::runtime(pattern), cause)};
}

// Why no client can be made with the current settings, if it cannot.
std::optional<std::string> client_problem(const state::App& app) {
  const std::string& ca = app.settings().ca_file;
  if (ca.empty()) return std::nullopt;
  // Only tests that the file can be opened; its contents are not looked at. An empty setting means
  // no CA file is configured and is no problem.
  std::ifstream in(ca, std::ios::binary);
  if (!in) return "cannot read the CA file " + ca;
  return std::nullopt;
}

// A value with one of these would split or end the header line.
bool breaks_header(std::string_view value) { return value.find_first_of("\r\n\0"sv) != std::string_view::npos; }

Request platform_request(const state::App& app, std::string method, std::string url,
                         std::chrono::milliseconds limit) {
  Request r;
  r.method = std::move(method);
  r.url = std::move(url);
  r.total_timeout = limit;
  r.ca_file = app.settings().ca_file;
  r.use_proxy = true;  // platform traffic honours the system's proxy settings
  return r;
}

// One send and its outcome. A failure before the reply's head is a send
// failure; one after it a failure to read the body.
struct Sent {
  // unauthorized comes only from a send with stop_at_401 set. Otherwise a 401 is an ordinary
  // complete reply, body included.
  enum class Kind { not_sent, unauthorized, body_failed, complete };
  Kind kind = Kind::not_sent;
  std::string text;  // the failure's text, or the whole body
  long status = 0;   // of the reply's head, once seen
};

// Refuses what would break the request before anything is sent.
std::optional<core::Error> unsendable(const std::optional<std::string>& bearer, const std::optional<JsonBody>& body) {
  // The body was serialised when its JsonBody was made, and a failure there was only stored. This
  // is where it becomes an error the caller sees.
  if (bearer && breaks_header(*bearer)) {
    return failure(texts::network_error, "the access token contains CR, LF or NUL; refused as a header value");
  }
  if (body && !body->error().empty()) {
    return failure(texts::network_error, "the request body cannot be serialised: " + body->error());
  }
  return std::nullopt;
}

// Expects unsendable to have passed: a body that failed to serialise has an empty text, which
// would be sent as it is.
void attach(Request& request, const std::optional<std::string>& bearer, const std::optional<JsonBody>& body) {
  if (bearer) request.headers.emplace_back("Authorization", "Bearer " + *bearer);
  if (body) {
    request.headers.emplace_back("Content-Type", "application/json");
    request.body = body->text();
  }
}

core::Task<Sent> send(state::App& app, const Request& request, bool stop_at_401) {
  struct Reply {
    bool head_seen = false;
    long status = 0;
    std::string body;
  };
  // Shared between the two handlers, which are moved into the stream call, and this coroutine,
  // which reads the reply once the transfer is over.
  auto reply = std::make_shared<Reply>();
  core::http::StreamHandlers handlers;
  handlers.on_head = [reply, stop_at_401](const core::http::Response& head) {
    reply->head_seen = true;
    reply->status = head.status;
    return !(stop_at_401 && head.status == 401);  // a 401's body is never read
  };
  handlers.on_body = [reply](std::string_view piece) {
    reply->body.append(piece);
    return true;
  };
  auto result = co_await core::http::stream(app.runtime(), request, std::move(handlers));
  // Has to come before the check of the result, because stopping the transfer from on_head may
  // itself be reported as a failure.
  if (stop_at_401 && reply->head_seen && reply->status == 401) {
    co_return Sent{Sent::Kind::unauthorized, {}, reply->status};
  }
  if (!result) {
    // The user reads plain words; curl's own text stays in the log.
    logger()->warn("{} {} failed: {}", request.method, core::redact_query(request.url), result.error().text);
    co_return Sent{reply->head_seen ? Sent::Kind::body_failed : Sent::Kind::not_sent,
                   std::string(core::http::failure_words(result.error())), reply->status};
  }
  co_return Sent{Sent::Kind::complete, std::move(reply->body), reply->status};
}

}  // namespace

std::chrono::milliseconds refresh_time_limit() { return core::scaled(request_time_limit); }

// The path and the names are added as they are; only values are encoded. "/p" with a=1 and b=2
// becomes {api_base}/p?a=1&b=2, and an empty query adds no question mark.
std::string api_url(const state::App& app, std::string_view path,
                    std::initializer_list<std::pair<std::string_view, std::string_view>> query) {
  std::string url = app.settings().api_base;
  url += path;
  char separator = '?';
  for (const auto& [key, value] : query) {
    url += separator;
    url += key;
    url += '=';
    url += core::percent_encode(value);
    separator = '&';
  }
  return url;
}

namespace {
// One body for both json types. dump() throws on a string that is not valid UTF-8; the exception
// is kept as text, so making a JsonBody doesn't fail for that.
template <class J>
void serialise(const J& value, std::string& text, std::string& error) {
  try {
    text = value.dump();
  } catch (const std::exception& e) {
    error = e.what();
  }
}
}  // namespace

JsonBody::JsonBody(const nlohmann::json& value) { serialise(value, text_, error_); }
JsonBody::JsonBody(const nlohmann::ordered_json& value) { serialise(value, text_, error_); }

namespace detail {

// Loops at most twice: the first send, then one more after a refresh. The HTTP status matters only
// for 401; any other reply is judged by its envelope.
core::Task<core::Result<void>> authorized_call(state::App& app, std::string method, std::string url,
                                               std::optional<JsonBody> body, EnvelopeReader read) {
  if (auto problem = client_problem(app)) co_return failure(texts::client_build_error, *problem);
  bool refreshed = false;
  for (;;) {
    // Read on every pass, since the refresh replaces it. If a logout emptied the slot meanwhile,
    // the second pass ends here as not logged in.
    const std::optional<std::string> jwt = app.state().jwt.get();
    if (!jwt) co_return core::Error{std::string(texts::not_logged_in)};
    if (auto refused = unsendable(jwt, body)) co_return std::move(*refused);
    // The method and URL are copied, not moved, because a second pass needs them again.
    Request request = platform_request(app, method, url, request_time_limit);
    attach(request, jwt, body);

    Sent sent = co_await send(app, request, true);
    switch (sent.kind) {
      case Sent::Kind::not_sent: co_return failure(texts::network_error, sent.text);
      case Sent::Kind::body_failed: co_return failure(texts::parse_error, sent.text);
      case Sent::Kind::unauthorized: break;
      case Sent::Kind::complete: {
        auto code = read(sent.text);
        if (!code) co_return failure(texts::parse_error, texts::decode_error);
        // Every other code, including other refusals, counts as success here and is left to the
        // caller. By now the reader has filled the caller's envelope.
        if (*code != code_token_invalid) co_return core::ok();
        break;
      }
    }

    // The token was refused: one refresh and one re-send per call.
    if (refreshed) {
      // Even the token obtained after the first refusal was rejected, so another refresh would
      // only repeat the cycle.
      credentials::invalidate_login(app);
      co_return core::Error{std::string(texts::login_expired)};
    }
    refreshed = true;
    // Passes the token this request carried, so that the refresh can tell whether the slot has
    // moved on. If several calls are refused together, the first one renews the token and the
    // others just send again with it.
    auto renewed = co_await refresh_access_token(app, jwt);
    if (!renewed) co_return renewed;
  }
}

core::Task<core::Result<void>> direct_call(state::App& app, DirectRequest direct, EnvelopeReader read) {
  if (auto refused = unsendable(direct.bearer, direct.body)) co_return std::move(*refused);
  Request request = platform_request(app, std::move(direct.method), std::move(direct.url), direct.time_limit);
  attach(request, direct.bearer, direct.body);

  // With false a 401 is read to the end like any reply, so its envelope reaches the caller.
  Sent sent = co_await send(app, request, false);
  switch (sent.kind) {
    case Sent::Kind::not_sent:
    case Sent::Kind::unauthorized: co_return failure(texts::network_error, sent.text);
    case Sent::Kind::body_failed: co_return failure(texts::parse_error, sent.text);
    case Sent::Kind::complete: break;
  }
  if (!read(sent.text)) co_return failure(texts::parse_error, texts::decode_error);
  co_return core::ok();
}

}  // namespace detail

core::Task<core::Result<void>> refresh_access_token(state::App& app, std::optional<std::string> carried_token) {
  return refresh_access_token(app, std::move(carried_token), refresh_time_limit());
}

core::Task<core::Result<void>> refresh_access_token(state::App& app, std::optional<std::string> carried_token,
                                                    std::chrono::milliseconds time_limit) {
  auto& s = app.state();
  // Held until the function returns, across the request itself. Those waiting here then find a
  // changed jwt and leave without sending a request of their own.
  auto guard = co_await s.refresh_lock.lock();

  // Another refresh, or a logout, has replaced the token meanwhile.
  if (s.jwt.get() != carried_token) co_return core::ok();

  const std::optional<std::string> refresh_token = s.refresh_token.get();
  if (!refresh_token) {
    credentials::invalidate_login(app);
    co_return core::Error{std::string(texts::login_expired)};
  }
  if (auto problem = client_problem(app)) co_return failure(texts::client_build_error, *problem);

  Request request = platform_request(app, "POST", app.settings().api_base + "/auth/refresh", time_limit);
  request.headers.emplace_back("Content-Type", "application/json");
  request.body = JsonBody(nlohmann::ordered_json{{"refreshToken", *refresh_token}}).text();

  // A 401 must not cut the reply short here, because the code and message in its body decide
  // whether the login ends.
  Sent sent = co_await send(app, request, false);
  switch (sent.kind) {
    case Sent::Kind::not_sent:
    case Sent::Kind::unauthorized:
      logger()->warn("token refresh not sent: {}", sent.text);
      co_return failure(texts::network_error, sent.text);
    case Sent::Kind::body_failed:
      logger()->warn("token refresh reply unreadable: {}", sent.text);
      co_return failure(texts::parse_error, sent.text);
    case Sent::Kind::complete: break;
  }
  // A server in trouble has not judged the refresh token: the login stays
  // for the next attempt, whatever envelope came with the error.
  if (sent.status >= 500) {
    logger()->warn("token refresh failed with HTTP {}; the login is kept", sent.status);
    co_return failure(texts::network_error, core::http::status_words(sent.status));
  }
  // Below 500 the status is ignored and the envelope alone decides.
  auto reply = read_api_response<RefreshData>(sent.text);
  if (!reply) {
    logger()->warn("token refresh reply unreadable: {}", texts::decode_error);
    co_return failure(texts::parse_error, texts::decode_error);
  }
  // The platform has judged the refresh token and refused it, so the login ends. Its own message
  // is passed on if there is one.
  if (reply->code != 0) {
    credentials::invalidate_login(app);
    co_return core::Error{reply->message.value_or(std::string(texts::login_expired))};
  }
  // Success without data leaves both tokens as they were, and the login stays.
  if (!reply->data) co_return core::Error{std::string(texts::empty_data)};

  // Both tokens are replaced together under the lock and saved only after both are set, so the old
  // refresh token is not stored beside the new access token.
  s.jwt.set(reply->data->accessToken);
  s.refresh_token.set(reply->data->refreshToken);
  credentials::persist_credentials(app);
  logger()->info("access token refreshed");
  co_return core::ok();
}

}  // namespace api
