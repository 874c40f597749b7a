/*
 * Runs the platform requests of api against a loopback server that plays the platform, and checks
 * what was sent, stored, logged and emitted. A test first sets the fake's public members, then
 * log_in fills the token slots and auth.json, and a call goes out through run (blocking) or start
 * (a future). The fake compares the bearer with its one valid token and answers with the resource
 * reply or an expiry, which leads an authorized call to the refresh endpoint. The fake's request
 * list and refresh counter grow over a whole test, so a test with several rounds resets them or
 * compares differences.
 */
#include "api/api.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "credentials/credentials.h"
#include "support/loopback_server.h"
#include "support/test_support.h"

namespace {

using namespace std::chrono_literals;
using api::ApiResponse;
using credentials::AuthData;
using nlohmann::json;
using testing_support::LogCapture;
using testing_support::LoopbackServer;
using testing_support::RawReply;
using testing_support::TestApp;
using testing_support::header_value;
using testing_support::request_body;
using testing_support::request_line;

// No token here is a substring of another, so a plain text search in requests and log lines tells
// exactly which one turned up.
constexpr const char* old_token = "tok-old-7f3a";
constexpr const char* new_token = "tok-new-91c2";
constexpr const char* old_refresh = "ref-old-55d0";
constexpr const char* new_refresh = "ref-new-0b8e";
constexpr const char* node_token = "node-tok-3e1f";

struct Payload {
  int v = 0;
  static constexpr auto json_record() {
    using namespace core::json;
    return record("Payload", field("v", &Payload::v));
  }
};


// The platform's side of one test: a protected resource that accepts one
// access token, and the refresh endpoint.
class FakePlatform {
 public:
  // With this default, a login holding old_token is rejected on its first send and accepted after
  // the refresh, whose default reply hands out new_token.
  std::string valid_token = new_token;
  bool expiry_by_code = false;  // answer an old token with code 40101 instead of HTTP 401
  std::string resource_reply = R"({"code":0,"data":{"v":1}})";
  int resource_status = 200;
  int refresh_status = 200;
  std::string refresh_reply = std::string(R"({"code":0,"data":{"accessToken":")") + new_token +
                              R"(","refreshToken":")" + new_refresh + R"("}})";
  std::chrono::milliseconds refresh_delay{0};
  // Blocks the refresh that finds the counter at 0 until release_stall(); later ones pass.
  bool stall_first_refresh = false;
  // Called from the server's handler before the Authorization check, so it can change the login
  // while a request is in flight or hold back the reply.
  std::function<void()> on_resource;  // runs before a resource request is answered

  std::atomic<int> refreshes{0};

  FakePlatform() : server_([this](const std::string& r) { return handle(r); }) {}
  // A handler still waiting on the stall would keep its server thread from ending, so it is let go
  // before server_ is destroyed.
  ~FakePlatform() { release_stall(); }

  std::string base() const { return server_.url(""); }
  std::vector<std::string> requests() const { return server_.requests(); }
  // Counts the requests that contain the fragment, not its occurrences: a request holding it twice
  // adds 1.
  int count(const std::string& fragment) const {
    int n = 0;
    for (const auto& r : requests()) n += r.find(fragment) != std::string::npos;
    return n;
  }
  void release_stall() {
    // Both a test and the destructor may call this, and a second set_value() on a promise throws.
    std::call_once(released_, [this] { stall_.set_value(); });
  }

 private:
  // Only the refresh path is told apart; any other request counts as the protected resource,
  // whatever its method or path.
  RawReply handle(const std::string& request) {
    if (request_line(request).find(" /auth/refresh ") != std::string::npos) {
      // Counted before the wait, so a test can poll refreshes to learn that the stalled request
      // has arrived.
      if (refreshes.fetch_add(1) == 0 && stall_first_refresh) stall_future_.wait();
      std::this_thread::sleep_for(refresh_delay);
      return LoopbackServer::reply(refresh_status, refresh_reply);
    }
    if (on_resource) on_resource();
    if (header_value(request, "Authorization") == std::string("Bearer ") + valid_token) {
      return LoopbackServer::reply(resource_status, resource_reply);
    }
    // The two forms of expiry: an envelope with code 40101 under HTTP 200, or a bare HTTP 401 with
    // an empty body.
    if (expiry_by_code) return LoopbackServer::reply(200, R"({"code":40101,"message":"token expired"})");
    return LoopbackServer::reply(401, "");
  }

  std::promise<void> stall_;
  // Initialised from stall_, so it must be declared after it.
  std::shared_future<void> stall_future_ = stall_.get_future().share();
  std::once_flag released_;
  LoopbackServer server_;  // last: its threads stop before the rest goes
};

// An App pointed at the fake platform; events are recorded together with what
// auth.json held at that moment.
class PlatformTest : public ::testing::Test {
 protected:
  // One emitted event. The file is read inside the sink, which shows whether auth.json was written
  // before the event went out.
  struct Seen {
    std::string name;
    json payload;
    std::optional<AuthData> file;
  };

  void SetUp() override { make_app(); }

  // Builds a new App on the same runtime and folders, replacing the previous one. A test calls it
  // again when it needs other settings, since they are handed over at construction.
  void make_app(std::string ca_file = "") {
    state::Settings settings = state::Settings::built_in();
    settings.api_base = platform.base();
    settings.ca_file = std::move(ca_file);
    app = std::make_unique<state::App>(t.runtime(), settings, t.app().folders());
    app->set_event_sink([this](std::string_view name, const json& payload) {
      // The sink may run on a runtime thread, hence the lock around the list.
      std::lock_guard lock{events_mutex};
      events.push_back(Seen{std::string(name), payload, credentials::read_auth_file(*app)});
    });
  }

  // Sets the slots first, then persists them, so memory and auth.json agree when a test begins.
  // Passing std::nullopt leaves that token out; the node token is set in any case.
  void log_in(std::optional<std::string> jwt = old_token, std::optional<std::string> refresh = old_refresh) {
    app->state().jwt.set(std::move(jwt));
    app->state().node_token.set(node_token);
    app->state().refresh_token.set(std::move(refresh));
    credentials::persist_credentials(*app);
  }

  // The slots in the shape of the file's record, so one comparison covers all three tokens; an
  // ended login equals AuthData{}.
  AuthData slots() {
    auto& s = app->state();
    return AuthData{s.jwt.get(), s.node_token.get(), s.refresh_token.get()};
  }

  // Results have no empty state, which co_spawn's futures need: box them.
  template <class T>
  static core::Task<std::optional<T>> boxed(core::Task<T> task) {
    co_return co_await std::move(task);
  }
  template <class T>
  std::future<std::optional<T>> start(core::Task<T> task) {
    // Returns at once, so several calls can overlap. The future yields the box, which is why
    // callers write *f.get() to reach the Result.
    return boost::asio::co_spawn(t.runtime().context(), boxed(std::move(task)), boost::asio::use_future);
  }
  template <class T>
  T run(core::Task<T> task) {
    // Waits for the task to end; the outer dereference opens the box, which boxed() has filled by
    // then.
    return *t.run(boxed(std::move(task)));
  }

  core::Result<ApiResponse<Payload>> get() { return run(api::authorized_get<Payload>(*app, platform.base() + "/r")); }

  void expect_no_token_in_logs() {
    for (const auto& line : logs.lines()) {
      for (const char* secret : {old_token, new_token, old_refresh, new_refresh, node_token}) {
        EXPECT_EQ(line.find(secret), std::string::npos) << line;
      }
    }
  }

  LogCapture logs;
  // app is built on this runtime and these folders. Members are destroyed in reverse order, so app
  // goes before t.
  TestApp t{4};
  FakePlatform platform;
  std::unique_ptr<state::App> app;
  std::mutex events_mutex;
  std::vector<Seen> events;
};

// For both forms of expiry, five overlapping calls must add up to five sends with the old token,
// one refresh and five re-sends with the new one.
TEST_F(PlatformTest, ConcurrentExpiryCostsOneRefreshAndEveryCallResendsWithTheNewToken) {
  for (bool by_code : {false, true}) {
    SCOPED_TRACE(by_code ? "code 40101" : "HTTP 401");
    platform.expiry_by_code = by_code;
    // The counter starts again for each round, while the request list does not; the bearer counts
    // are therefore taken before and after.
    platform.refreshes = 0;
    platform.refresh_delay = 100ms;  // the others meet their expiry while it runs
    log_in();
    const int before_old = platform.count(std::string("Bearer ") + old_token);
    const int before_new = platform.count(std::string("Bearer ") + new_token);

    std::vector<std::future<std::optional<core::Result<ApiResponse<Payload>>>>> calls;
    // All five are started before any is awaited; awaiting them one by one would let the first
    // replace the token for the others.
    for (int i = 0; i < 5; ++i) calls.push_back(start(api::authorized_get<Payload>(*app, platform.base() + "/r")));
    for (auto& c : calls) {
      ASSERT_EQ(c.wait_for(10s), std::future_status::ready);
      auto r = *c.get();
      ASSERT_TRUE(r) << r.error().text;
      EXPECT_EQ(r->code, 0);
      ASSERT_TRUE(r->data);
      EXPECT_EQ(r->data->v, 1);
    }
    EXPECT_EQ(platform.refreshes.load(), 1);
    EXPECT_EQ(platform.count(std::string("Bearer ") + old_token) - before_old, 5);
    EXPECT_EQ(platform.count(std::string("Bearer ") + new_token) - before_new, 5);
    // The refresh replaces the access and refresh tokens in the file and leaves the node token as
    // it was.
    EXPECT_EQ(credentials::read_auth_file(*app), (AuthData{new_token, node_token, new_refresh}));
  }
  // Looks at the refreshes of both rounds: the refresh token travels in the body, and the expired
  // access token is not sent along.
  for (const auto& r : platform.requests()) {
    if (request_line(r).find("/auth/refresh") == std::string::npos) continue;
    EXPECT_EQ(request_line(r), "POST /auth/refresh HTTP/1.1");
    EXPECT_EQ(request_body(r), std::string(R"({"refreshToken":")") + old_refresh + "\"}");
    EXPECT_EQ(header_value(r, "Content-Type"), "application/json");
    EXPECT_EQ(header_value(r, "Authorization"), "");
  }
  // A refresh that succeeds is silent: the login goes on, so no event is due.
  EXPECT_TRUE(events.empty());
  expect_no_token_in_logs();
}

TEST_F(PlatformTest, SecondRejectionEndsTheLogin) {
  // Matches neither token, so the refresh itself succeeds but the re-send with the new token is
  // rejected too. The call must then give up instead of refreshing again.
  platform.valid_token = "never";
  log_in();
  auto r = get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "登录已过期，请重新登录");
  EXPECT_EQ(platform.refreshes.load(), 1);
  EXPECT_EQ(platform.count("Bearer "), 2);  // one send, one re-send
  EXPECT_EQ(slots(), AuthData{});
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].name, "auth-expired");
  EXPECT_TRUE(events[0].payload.is_null());
  EXPECT_EQ(events[0].file, AuthData{});  // written before the event
  expect_no_token_in_logs();
}

// Refresh replies that end the login and those that keep it.
TEST_F(PlatformTest, RefreshOutcomes) {
  // A refusal in the platform's envelope ends the login, under HTTP 200 or 401 alike. A reply that
  // cannot be read, lacks what is needed or comes with a 5xx status keeps it. The message is
  // passed on even when empty; the default text stands in only when the field is absent.
  const struct {
    const char* name;
    int status;
    std::string reply;
    std::string want;
    bool login_ends;
  } cases[] = {
      {"refused with message", 200, R"({"code":40102,"message":"刷新令牌已失效"})", "刷新令牌已失效", true},
      {"refused with empty message", 200, R"({"code":40102,"message":""})", "", true},
      {"refused without message", 200, R"({"code":40102})", "登录已过期，请重新登录", true},
      {"refused under 401", 401, R"({"code":40101})", "登录已过期，请重新登录", true},
      {"401 with a non-JSON body", 401, "Unauthorized", "响应解析失败: error decoding response body", false},
      {"no refresh token in data", 200, R"({"code":0,"data":{"accessToken":"x"}})",
       "响应解析失败: error decoding response body", false},
      {"code 0 without data", 200, R"({"code":0})", "响应数据为空", false},
      // A server in trouble has not judged the refresh token.
      {"500 with an envelope", 500, R"({"code":500,"message":"Internal Server Error"})",
       "网络错误: 服务器返回错误状态 500 Internal Server Error", false},
      {"503 with a code of its own", 503, R"({"code":50300,"message":"维护中"})",
       "网络错误: 服务器返回错误状态 503 Service Unavailable", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    events.clear();
    platform.refresh_status = c.status;
    platform.refresh_reply = c.reply;
    // Restores the old tokens, because a case that ends the login leaves the slots empty for the
    // next one.
    log_in();
    auto r = get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, c.want);
    if (c.login_ends) {
      EXPECT_EQ(slots(), AuthData{});
      ASSERT_EQ(events.size(), 1u);
      EXPECT_EQ(events[0].file, AuthData{});
    } else {
      // The old pair stays in place, so a later call can try the refresh again.
      EXPECT_EQ(slots(), (AuthData{old_token, node_token, old_refresh}));
      EXPECT_TRUE(events.empty());
    }
  }
  expect_no_token_in_logs();
}

TEST_F(PlatformTest, RefreshWithoutRefreshTokenEndsTheLogin) {
  log_in(old_token, std::nullopt);
  auto r = get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "登录已过期，请重新登录");
  // With nothing to send, the login ends without a request to the refresh endpoint.
  EXPECT_EQ(platform.refreshes.load(), 0);
  EXPECT_EQ(slots(), AuthData{});
  ASSERT_EQ(events.size(), 1u);
}

TEST_F(PlatformTest, RefreshComparesTheCarriedToken) {
  // The slot holds new_token here, so a caller still carrying old_token comes after the
  // replacement.
  log_in(new_token);
  // Carried token already replaced: success without a request.
  EXPECT_TRUE(run(api::refresh_access_token(*app, std::string(old_token))));
  // An absent carried token differs from the stored one as well, so this too succeeds without a
  // request.
  EXPECT_TRUE(run(api::refresh_access_token(*app, std::nullopt)));
  EXPECT_EQ(platform.refreshes.load(), 0);

  // Both absent count as equal: the refresh goes ahead.
  log_in(std::nullopt);
  EXPECT_TRUE(run(api::refresh_access_token(*app, std::nullopt)));
  EXPECT_EQ(platform.refreshes.load(), 1);
  EXPECT_EQ(slots(), (AuthData{new_token, node_token, new_refresh}));
}

TEST_F(PlatformTest, LoginEndedDuringTheCallEndsItWithNotLoggedIn) {
  log_in();
  // The login is cleared while the request is being answered. The old token is then rejected, but
  // the slot is empty, so the call ends as not logged in instead of refreshing or re-sending.
  platform.on_resource = [this] { (void)credentials::clear_login(*app); };
  auto r = get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "未登录");
  EXPECT_EQ(platform.refreshes.load(), 0);
  EXPECT_EQ(platform.count("Bearer "), 1);
}

// Traces two refreshes: the first is held by the fake and fails at its 300 ms limit, which frees
// the lock; the waiting call then makes the second, which is not stalled, and succeeds with the
// new token.
TEST_F(PlatformTest, StalledRefreshFailsAtItsBoundAndLaterCallsGoOn) {
  platform.stall_first_refresh = true;
  log_in();
  const auto began = std::chrono::steady_clock::now();
  auto stalled = start(api::refresh_access_token(*app, std::string(old_token), 300ms));
  while (platform.refreshes.load() == 0) std::this_thread::sleep_for(5ms);
  // This call meets its expiry while the stalled refresh holds the lock.
  auto later = start(api::authorized_get<Payload>(*app, platform.base() + "/r"));

  ASSERT_EQ(stalled.wait_for(5s), std::future_status::ready);
  auto failed = *stalled.get();
  ASSERT_FALSE(failed);
  // A timeout is reported as a network error, not as a refusal.
  EXPECT_EQ(failed.error().text.rfind("网络错误: ", 0), 0u) << failed.error().text;
  EXPECT_EQ(slots(), (AuthData{old_token, node_token, old_refresh}));  // the login survives

  ASSERT_EQ(later.wait_for(5s), std::future_status::ready);
  auto r = *later.get();
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(platform.refreshes.load(), 2);
  // The whole sequence has to fit in 3 s, so the later call cannot have waited out a much longer
  // limit than the 300 ms given to the first.
  EXPECT_LT(std::chrono::steady_clock::now() - began, 3s);
  platform.release_stall();
}

// Three causes that must stop a call before a byte reaches the platform: no login, a token unfit
// for a header, and a client that cannot be built.
TEST_F(PlatformTest, RefusedBeforeSending) {
  EXPECT_EQ(get().error().text, "未登录");

  // A CR or LF in the token would end the Authorization header early. The last value needs its
  // explicit length of 5, since the plain constructor would stop at the NUL and yield "tok".
  for (std::string bad : {std::string("tok\r\nX-Evil: 1"), std::string("tok\n"), std::string("tok\0x", 5)}) {
    SCOPED_TRACE(bad);
    app->state().jwt.set(bad);
    auto r = get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text.rfind("网络错误: ", 0), 0u) << r.error().text;
    EXPECT_NE(r.error().text.find("CR, LF or NUL"), std::string::npos);
  }
  EXPECT_TRUE(platform.requests().empty());

  make_app("/nonexistent/ca.pem");
  // Logged in again so that the failure comes from the missing CA file and not from an absent
  // token.
  log_in();
  auto r = get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text.rfind("HTTP 客户端构建失败: ", 0), 0u) << r.error().text;
  EXPECT_TRUE(platform.requests().empty());
}

// Replies of the resource itself: the envelope whatever its code or status.
TEST_F(PlatformTest, ReplyTable) {
  // If the body reads as an envelope, the call succeeds and hands over its code, even under HTTP
  // 500. Without a readable envelope, or without a code in it, the call fails with the parse
  // error.
  const struct {
    const char* name;
    int status;
    std::string body;
    std::optional<int> code;  // none: the call fails with want
    std::string want;
  } cases[] = {
      {"500 with an envelope", 500, R"({"code":50000,"message":"维护中"})", 50000, "维护中"},
      {"502 with HTML", 502, "<html>Bad Gateway</html>", std::nullopt, "响应解析失败: error decoding response body"},
      {"code only", 200, R"({"code":0})", 0, ""},
      {"message without code", 200, R"({"message":"x"})", std::nullopt, "响应解析失败: error decoding response body"},
      {"40904 passed on", 200, R"({"code":40904,"message":"已注册"})", 40904, "已注册"},
  };
  // The accepted token from the start, so the replies under test are met without an expiry.
  log_in(new_token);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    platform.resource_status = c.status;
    platform.resource_reply = c.body;
    auto r = get();
    if (!c.code) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text, c.want);
      continue;
    }
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_EQ(r->code, *c.code);
    // None of these bodies has data, and that alone is no failure here: code 0 without data still
    // yields a response.
    EXPECT_FALSE(r->data);
    // An absent message and an empty one both compare as "" here.
    EXPECT_EQ(r->message.value_or(""), c.want);
  }
  EXPECT_EQ(platform.refreshes.load(), 0);
}

TEST_F(PlatformTest, NetworkFailureKeepsTheLogin) {
  state::Settings settings = state::Settings::built_in();
  settings.api_base = "http://127.0.0.1:1";
  // A separate App whose base refuses the connection. Only its access token slot is set, as no
  // refresh is expected; the token must survive the failure.
  state::App offline(t.runtime(), settings, t.app().folders());
  offline.state().jwt.set(std::string(old_token));
  auto r = run(api::authorized_get<Payload>(offline, settings.api_base + "/r"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text.rfind("网络错误: ", 0), 0u) << r.error().text;
  EXPECT_EQ(offline.state().jwt.get(), old_token);
}

TEST_F(PlatformTest, PostAndDeleteCarryTokenAndBody) {
  log_in(new_token);
  // An ordered_json keeps phone before code, as the exact body comparison below requires; a plain
  // json would sort the keys.
  nlohmann::ordered_json body{{"phone", "13800000000"}, {"code", "1234"}};
  auto posted = run(api::authorized_post(*app, platform.base() + "/user/phone/bind", body));
  ASSERT_TRUE(posted) << posted.error().text;
  auto deleted = run(api::authorized_delete(*app, platform.base() + "/user/wechat"));
  ASSERT_TRUE(deleted) << deleted.error().text;

  // A copy of the list, so the failing post further down does not affect these checks.
  const auto sent = platform.requests();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(request_line(sent[0]), "POST /user/phone/bind HTTP/1.1");
  EXPECT_EQ(header_value(sent[0], "Content-Type"), "application/json");
  EXPECT_EQ(header_value(sent[0], "Authorization"), std::string("Bearer ") + new_token);
  EXPECT_EQ(request_body(sent[0]), R"({"phone":"13800000000","code":"1234"})");
  EXPECT_EQ(request_line(sent[1]), "DELETE /user/wechat HTTP/1.1");
  EXPECT_EQ(header_value(sent[1], "Authorization"), std::string("Bearer ") + new_token);

  // A body that cannot be serialised is a send failure.
  auto bad = run(api::authorized_post(*app, platform.base() + "/api/feedback", json{{"text", "\xff"}}));
  // The byte 0xFF cannot occur in UTF-8, so the JSON library refuses to write the string; the
  // caller sees an error result, not an exception.
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text.rfind("网络错误: ", 0), 0u);
}

TEST_F(PlatformTest, UrlsEncodeQueryValues) {
  EXPECT_EQ(api::api_url(*app, "/supplier-client/config"), platform.base() + "/supplier-client/config");
  EXPECT_EQ(api::api_url(*app, "/supplier-client/models/catalog", {{"machineId", "a1B2-c3_d4.e~"}}),
            platform.base() + "/supplier-client/models/catalog?machineId=a1B2-c3_d4.e~");
  // Values are encoded byte by byte: the space becomes %20 and not a plus, & and = cannot start a
  // new parameter, and é gives its two UTF-8 bytes, %C3%A9. The unreserved marks - . _ ~ pass
  // unchanged, as the case above shows.
  EXPECT_EQ(api::api_url(*app, "/x", {{"model", "qwen 7b&x=1/é"}, {"pageSize", "20"}}),
            platform.base() + "/x?model=qwen%207b%26x%3D1%2F%C3%A9&pageSize=20");
}

// Requests without the stored token: the bearer only when given, a refusal
// read like any reply (no refresh), a hung platform cut at the request's limit.
TEST_F(PlatformTest, DirectRequestSendsOnlyWhatItIsGiven) {
  // Stores old_token, so a request that wrongly picked up the stored login would show it in its
  // Authorization header.
  log_in();
  auto bearer = run(api::direct_request<Payload>(
      *app, api::DirectRequest{.method = "POST", .url = platform.base() + "/r", .bearer = new_token}));
  ASSERT_TRUE(bearer) << bearer.error().text;
  ASSERT_TRUE(bearer->data);
  EXPECT_EQ(bearer->data->v, 1);
  EXPECT_EQ(request_line(platform.requests().back()), "POST /r HTTP/1.1");
  EXPECT_EQ(header_value(platform.requests().back(), "Authorization"), std::string("Bearer ") + new_token);

  platform.expiry_by_code = true;
  auto by_code = run(api::direct_request<Payload>(*app, api::DirectRequest{.url = platform.base() + "/r"}));
  ASSERT_TRUE(by_code) << by_code.error().text;
  // The code that makes an authorized call refresh is handed to the caller here as an ordinary
  // response.
  EXPECT_EQ(by_code->code, api::code_token_invalid);
  EXPECT_EQ(header_value(platform.requests().back(), "Authorization"), "");

  platform.expiry_by_code = false;  // HTTP 401 with an empty body
  auto by_status = run(api::direct_request<Payload>(*app, api::DirectRequest{.url = platform.base() + "/r"}));
  ASSERT_FALSE(by_status);
  // The 401 status has no meaning of its own on this path: the empty body simply fails to parse.
  EXPECT_EQ(by_status.error().text, "响应解析失败: error decoding response body");

  // Neither refusal may touch the stored login, so there is no refresh, no cleared slot and no
  // event.
  EXPECT_EQ(platform.refreshes.load(), 0);
  EXPECT_EQ(slots(), (AuthData{old_token, node_token, old_refresh}));
  EXPECT_TRUE(events.empty());
}

TEST_F(PlatformTest, DirectRequestIsBoundedByItsLimit) {
  // The handler sleeps 1500 ms against a limit of 200 ms. The 1200 ms bound below lies between the
  // two, so passing it shows that the limit ended the call and not the reply.
  platform.on_resource = [] { std::this_thread::sleep_for(1500ms); };
  const auto started = std::chrono::steady_clock::now();
  auto r = run(api::direct_request<Payload>(
      *app, api::DirectRequest{.url = platform.base() + "/r", .time_limit = 200ms}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text.rfind("网络错误: ", 0), 0u) << r.error().text;
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1200ms);
}

}  // namespace
