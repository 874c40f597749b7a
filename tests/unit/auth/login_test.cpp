/*
 * Drives SMS login, WeChat QR login and their helper queries against a fake platform, and checks
 * what is sent, stored and logged. A login has two steps: an access token is obtained or handed
 * in, then exchanged for a node token, and only after that are the memory slots and auth.json
 * replaced. The fixture registers good replies for the SMS routes and the node route, and a test
 * overrides the ones it wants to fail. Failure tests start from an earlier stored login and expect
 * it unchanged. After each test the captured log is searched for token values.
 */
#include "auth/login.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "credentials/credentials.h"
#include "support/fake_platform.h"
#include "support/test_support.h"

namespace {

using credentials::AuthData;
using testing_support::FakePlatform;
using testing_support::header_value;
using testing_support::LogCapture;
using testing_support::request_body;
using testing_support::request_line;
using testing_support::TestApp;

constexpr const char* login_route = "POST /auth/supplier/login";
constexpr const char* node_route = "POST /auth/supplier/node-token";
constexpr const char* sms_route = "POST /auth/supplier/sms/send";
constexpr const char* authorize_route = "GET /auth/wechat/authorize";
constexpr const char* status_route = "GET /auth/wechat/login-status";

// The fields are in the order access token, node token, refresh token, the same order slots()
// uses.
const AuthData earlier{"acc-earlier-11", "node-earlier-22", "ref-earlier-33"};
// Each token value is distinct, so a hit in the log tells which one leaked. A test that introduces
// a new token has to add it here, or TearDown will not look for it.
const char* const secrets[] = {"acc-earlier-11", "node-earlier-22", "ref-earlier-33", "acc-new-44",
                               "ref-new-55",     "node-new-66",     "wx-acc-77",      "wx-ref-88"};

class LoginTest : public ::testing::Test {
 protected:
  LoginTest() { point_at(platform.base()); }

  // Registers the good replies. FailedSmsLoginChangesNothing calls it again between cases, so it
  // must not touch the stored credentials or the log.
  void SetUp() override {
    platform.answer(sms_route, 200, R"({"code":0,"message":"ok","data":null})");
    platform.answer(login_route, 200, R"({"code":0,"data":{"accessToken":"acc-new-44","refreshToken":"ref-new-55"}})");
    platform.answer(node_route, 200, R"({"code":0,"data":{"nodeToken":"node-new-66"}})");
  }

  // Runs after every test, so each path exercised here, failing ones included, is also checked for
  // tokens in its log lines.
  void TearDown() override {
    for (const auto& line : logs.lines()) {
      for (const char* secret : secrets) EXPECT_EQ(line.find(secret), std::string::npos) << line;
    }
  }

  // Replaces the whole app, and with it the slots; a test that wants an earlier login must call
  // log_in_earlier() after this, not before.
  void point_at(const std::string& base) {
    state::Settings settings = state::Settings::built_in();
    settings.api_base = base;
    app = std::make_unique<state::App>(t.runtime(), settings, t.app().folders());
  }

  // Sets the slots first, then persists them, so that memory and file start out equal and a later
  // change to just one of them is noticed.
  void log_in_earlier() {
    app->state().jwt.set(earlier.jwt);
    app->state().node_token.set(earlier.node_token);
    app->state().refresh_token.set(earlier.refresh_token);
    credentials::persist_credentials(*app);
  }

  AuthData slots() {
    auto& s = app->state();
    return AuthData{s.jwt.get(), s.node_token.get(), s.refresh_token.get()};
  }

  // The slots and auth.json agree and hold `want`.
  void expect_credentials(const AuthData& want) {
    EXPECT_EQ(slots(), want);
    EXPECT_EQ(credentials::read_auth_file(*app), want);
  }

  // The file must not exist at all; one holding empty credentials would fail this check too.
  void expect_nothing_stored() {
    EXPECT_EQ(slots(), AuthData{});
    EXPECT_FALSE(std::filesystem::exists(credentials::auth_file_path(*app)));
  }

  // Matches a complete line, not a part of one, so the expected text must include the whole
  // message.
  bool logged(const std::string& line) {
    const auto lines = logs.lines();
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }

  // Results have no empty state, which the test runner's futures need: box them.
  template <class T>
  static core::Task<std::optional<T>> boxed(core::Task<T> task) {
    co_return co_await std::move(task);
  }
  template <class T>
  T run(core::Task<T> task) {
    // The box is filled once the task has finished, so the dereference takes out its result.
    return *t.run(boxed(std::move(task)));
  }

  // Declared first so that it is capturing before the app is built and is destroyed after it. The
  // app comes last because it uses the runtime and folders of t.
  LogCapture logs;
  TestApp t;
  FakePlatform platform;
  std::unique_ptr<state::App> app;
};

// The earlier login is there to be replaced: all three values must change, and the old token must
// not appear in the login request.
TEST_F(LoginTest, SmsLoginReplacesTheCredentialsWithTheCompleteSet) {
  log_in_earlier();
  auto r = run(auth::login(*app, "13800138000", "123456"));
  ASSERT_TRUE(r) << r.error().text;

  const auto logins = platform.requests(login_route);
  ASSERT_EQ(logins.size(), 1u);
  EXPECT_EQ(request_line(logins[0]), "POST /auth/supplier/login HTTP/1.1");
  EXPECT_EQ(request_body(logins[0]), R"({"code":"123456","phone":"13800138000"})");
  EXPECT_EQ(header_value(logins[0], "Content-Type"), "application/json");
  EXPECT_EQ(header_value(logins[0], "Authorization"), "");  // the stored token never goes along

  const auto nodes = platform.requests(node_route);
  ASSERT_EQ(nodes.size(), 1u);
  // The node token is requested with the access token just received, not with acc-earlier-11,
  // which is still in the slots at this point.
  EXPECT_EQ(header_value(nodes[0], "Authorization"), "Bearer acc-new-44");
  EXPECT_EQ(request_body(nodes[0]), "");

  expect_credentials(AuthData{"acc-new-44", "node-new-66", "ref-new-55"});
  // The phone is logged with its first three digits only: 13800138000 becomes 138****.
  EXPECT_TRUE(logged("验证码登录成功: phone=138****"));
  EXPECT_TRUE(t.events().empty());
}

// The set is replaced as a whole. Keeping ref-earlier-33 beside acc-new-44 would pair a refresh
// token with a login it did not come from.
TEST_F(LoginTest, SmsLoginWithoutRefreshTokenDropsTheEarlierOne) {
  log_in_earlier();
  platform.answer(login_route, 200, R"({"code":0,"data":{"accessToken":"acc-new-44"}})");
  auto r = run(auth::login(*app, "13800138000", "123456"));
  ASSERT_TRUE(r) << r.error().text;
  expect_credentials(AuthData{"acc-new-44", "node-new-66", std::nullopt});
}

// Every failure before the node token is in hand leaves the earlier login,
// slots and file, exactly as it was.
TEST_F(LoginTest, FailedSmsLoginChangesNothing) {
  // An empty login_reply or node_reply means the good reply from SetUp() stays in force, and the
  // status next to it is then unused. Refusals are logged with their code, while missing data,
  // undecodable replies and unusable tokens add no log line. An absent and an empty message log
  // the same "msg=", yet the user sees the fallback for the first and "" for the second.
  const struct {
    const char* name;
    int login_status;
    std::string login_reply;
    int node_status;
    std::string node_reply;
    std::string want;       // exact, or a prefix when it ends in ": "
    std::string log_line;   // the one warning expected, or ""
    bool node_requested;
  } cases[] = {
      {"refused with message", 200, R"({"code":40101,"message":"验证码错误"})", 200, "", "验证码错误",
       "验证码登录失败: code=40101 msg=验证码错误", false},
      {"refused without message", 200, R"({"code":40001})", 200, "", "登录失败", "验证码登录失败: code=40001 msg=",
       false},
      {"refused with an empty message", 200, R"({"code":40001,"message":""})", 200, "", "",
       "验证码登录失败: code=40001 msg=", false},
      {"no data", 200, R"({"code":0,"data":null})", 200, "", "响应数据为空", "", false},
      {"not an envelope", 502, "<html>Bad Gateway</html>", 200, "", "响应解析失败: error decoding response body", "",
       false},
      {"token not a string", 200, R"({"code":0,"data":{"accessToken":7}})", 200, "",
       "响应解析失败: error decoding response body", "", false},
      {"token that would split a header", 200, R"({"code":0,"data":{"accessToken":"acc\r\nX-Evil: 1"}})", 200, "",
       "网络错误: ", "", false},
      {"node token refused without message", 200, "", 200, R"({"code":500})", "获取节点 Token 失败",
       "获取节点 Token 失败: code=500 msg=", true},
      {"node token refused under HTTP 401", 200, "", 401, R"({"code":40101,"message":"token 无效"})", "token 无效",
       "获取节点 Token 失败: code=40101 msg=token 无效", true},
      {"node token without data", 200, "", 200, R"({"code":0})", "响应数据为空", "", true},
      {"node token reply not an envelope", 200, "", 200, R"({"code":0,"data":{"token":"x"}})",
       "响应解析失败: error decoding response body", "", true},
  };
  // Once for all cases: as no failure may change anything, the same login has to survive the
  // entire table.
  log_in_earlier();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // An answer stays registered until it is replaced, so without this the bad login reply of one
    // case would also decide the next.
    SetUp();
    if (!c.login_reply.empty()) platform.answer(login_route, c.login_status, c.login_reply);
    if (!c.node_reply.empty()) platform.answer(node_route, c.node_status, c.node_reply);
    // Requests and log lines pile up over the cases, so each case compares against the counts
    // taken just before its call.
    const auto nodes_before = platform.requests(node_route).size();
    const auto lines_before = logs.lines().size();

    auto r = run(auth::login(*app, "13800138000", "123456"));
    ASSERT_FALSE(r);
    // Network errors end in detail that is not fixed here, so only their prefix is compared. The
    // decoding errors also contain a colon but do not end in one, and are compared in full.
    if (c.want.ends_with(": ")) {
      EXPECT_TRUE(r.error().text.starts_with(c.want)) << r.error().text;
    } else {
      EXPECT_EQ(r.error().text, c.want);
    }
    expect_credentials(earlier);
    // A login refused in the first step must not go on to the node route. The token holding a line
    // break counts as such a case too: it would end up in a header, so the node request is never
    // sent.
    EXPECT_EQ(platform.requests(node_route).size() - nodes_before, c.node_requested ? 1u : 0u);
    const auto lines = logs.lines();
    const std::vector<std::string> added(lines.begin() + static_cast<long>(lines_before), lines.end());
    EXPECT_EQ(added, c.log_line.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.log_line});
  }
  // Not an authorised request: a 40101 here never leads to a token refresh.
  EXPECT_TRUE(platform.requests("POST /auth/refresh").empty());
  EXPECT_TRUE(t.events().empty());
}

// Unlike login, sending a code needs no data: {"code":0} alone is a success. Text that is not JSON
// is a decoding error even under HTTP 200.
TEST_F(LoginTest, SendSmsPostsThePhoneAndMapsTheReply) {
  const struct {
    std::string reply;
    std::optional<std::string> error;
  } cases[] = {
      {R"({"code":0,"message":"ok","data":null})", std::nullopt},
      {R"({"code":0})", std::nullopt},
      {R"({"code":40000,"message":"手机号格式不正确"})", "手机号格式不正确"},
      {R"({"code":40000,"message":""})", ""},
      {R"({"code":40000})", "发送失败"},
      {"Bad Gateway", "响应解析失败: error decoding response body"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    platform.answer(sms_route, 200, c.reply);
    auto r = run(auth::send_sms(*app, "13800138000"));
    // A success becomes nullopt, which keeps it apart from a refusal whose message is the empty
    // string.
    EXPECT_EQ(r ? std::nullopt : std::optional(r.error().text), c.error);
  }
  const auto sent = platform.requests(sms_route);
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(request_body(sent[0]), R"({"phone":"13800138000"})");
  EXPECT_EQ(header_value(sent[0], "Content-Type"), "application/json");
  expect_nothing_stored();
}

// A token is stored first, since otherwise its absence from the request would prove nothing.
TEST_F(LoginTest, WechatAuthorizeSendsTheRoleWithoutTheStoredToken) {
  log_in_earlier();
  platform.answer(authorize_route, 200, R"({"code":0,"data":"https://open.example/qr?state=a1&role=supplier"})");
  auto r = run(auth::wechat_authorize(*app, "supplier"));
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(*r, "https://open.example/qr?state=a1&role=supplier");
  const auto sent = platform.requests(authorize_route);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(request_line(sent[0]), "GET /auth/wechat/authorize?role=supplier HTTP/1.1");
  EXPECT_EQ(header_value(sent[0], "Authorization"), "");
}

// The state is a single query value: its & and = must be escaped, or the text after & would be
// read as a second state parameter. The space becomes %20 rather than +, and é becomes its two
// UTF-8 bytes, %C3%A9.
TEST_F(LoginTest, WechatLoginStatusEncodesTheStateAndPassesTheRecordOn) {
  platform.answer(status_route, 200, R"({"code":0,"data":{"status":"pending","extra":1}})");
  auto r = run(auth::wechat_login_status(*app, "a b&state=x/é"));
  ASSERT_TRUE(r) << r.error().text;
  // Unknown fields such as extra are dropped, and absent optional ones are written as null, so the
  // page gets the same four keys for every status.
  EXPECT_EQ(to_json(*r).dump(), R"({"status":"pending","token":null,"refreshToken":null,"errorKey":null})");
  const auto sent = platform.requests(status_route);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(request_line(sent[0]), "GET /auth/wechat/login-status?state=a%20b%26state%3Dx%2F%C3%A9 HTTP/1.1");

  // A success hands the tokens to the page and stores nothing.
  platform.answer(status_route, 200, R"({"code":0,"data":{"status":"success","token":"wx-acc-77","refreshToken":"wx-ref-88"}})");
  r = run(auth::wechat_login_status(*app, "s"));
  ASSERT_TRUE(r) << r.error().text;
  // The extra parentheses keep the commas inside the braces from being taken as separate macro
  // arguments.
  EXPECT_EQ(*r, (api::WechatLoginStatus{"success", "wx-acc-77", "wx-ref-88", std::nullopt}));
  expect_nothing_stored();
}

TEST_F(LoginTest, WechatQueriesFail) {
  using Query = std::function<core::Result<std::string>(state::App&)>;
  const Query authorize = [this](state::App& a) { return run(auth::wechat_authorize(a, "supplier")); };
  // The status query returns a record; turning it into JSON text gives both queries one signature,
  // so they fit in one table.
  const Query status = [this](state::App& a) -> core::Result<std::string> {
    auto r = run(auth::wechat_login_status(a, "s"));
    if (!r) return std::move(r).error();
    return to_json(*r).dump();
  };
  const struct {
    const char* name;
    const char* route;
    // Points at the two locals above, which live until the end of the test.
    const Query* query;
    std::string reply;
    std::string want;
  } cases[] = {
      {"authorize refused", authorize_route, &authorize, R"({"code":1})", "获取微信授权URL失败"},
      {"authorize refused with message", authorize_route, &authorize, R"({"code":1,"message":"角色不支持"})",
       "角色不支持"},
      {"authorize without data", authorize_route, &authorize, R"({"code":0})", "响应数据为空"},
      {"authorize data not a text", authorize_route, &authorize, R"({"code":0,"data":5})",
       "响应解析失败: error decoding response body"},
      {"status refused", status_route, &status, R"({"code":1})", "查询登录状态失败"},
      {"status refused with empty message", status_route, &status, R"({"code":1,"message":""})", ""},
      {"status without data", status_route, &status, R"({"code":0,"data":null})", "响应数据为空"},
      {"status without its status", status_route, &status, R"({"code":0,"data":{"token":"x"}})",
       "响应解析失败: error decoding response body"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    platform.answer(c.route, 200, c.reply);
    auto r = (*c.query)(*app);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, c.want);
  }
  // Refused queries leave no log line, whereas a refused login writes a warning.
  EXPECT_TRUE(logs.lines().empty());
}

TEST_F(LoginTest, LoginWithWechatStoresTheGivenTokensOnceTheNodeTokenIsIn) {
  const struct {
    std::optional<std::string> refresh;
  } cases[] = {{"wx-ref-88"}, {std::nullopt}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.refresh.value_or("no refresh token"));
    // Repeated for each case: in the second one ref-earlier-33 must be present again to show that
    // a missing refresh token clears it.
    log_in_earlier();
    auto r = run(auth::login_with_wechat(*app, "wx-acc-77", c.refresh));
    ASSERT_TRUE(r) << r.error().text;
    // Requests of the earlier case are still recorded, so the last one is the one to look at.
    EXPECT_EQ(header_value(platform.requests(node_route).back(), "Authorization"), "Bearer wx-acc-77");
    expect_credentials(AuthData{"wx-acc-77", "node-new-66", c.refresh});
  }
  EXPECT_TRUE(logged("微信扫码登录成功"));
}

// The fallback here is 获取节点Token失败 without spaces, while SMS login uses 获取节点 Token 失败; the
// comparison is exact, so the two must not be merged. The cases with a broken token have a good
// node reply, which leaves the token as the only cause of failure. The NUL case is 6 + 1 + 2 = 9
// characters, given as a length because the text would otherwise end at the NUL, and its literal
// is split because \077 would be read as one octal escape.
TEST_F(LoginTest, FailedLoginWithWechatKeepsTheEarlierLogin) {
  const struct {
    const char* name;
    std::string token;
    std::string node_reply;
    std::string want;
    std::string log_line;
    bool requested;
  } cases[] = {
      {"refused without message", "wx-acc-77", R"({"code":40101})", "获取节点Token失败",
       "微信登录获取节点 Token 失败: code=40101 msg=", true},
      {"refused with message", "wx-acc-77", R"({"code":40101,"message":"token 无效"})", "token 无效",
       "微信登录获取节点 Token 失败: code=40101 msg=token 无效", true},
      {"without data", "wx-acc-77", R"({"code":0})", "响应数据为空", "", true},
      {"token with a line break", "wx-acc\n77", R"({"code":0,"data":{"nodeToken":"node-new-66"}})", "网络错误: ", "",
       false},
      {"token with a NUL", std::string("wx-acc\0" "77", 9), R"({"code":0,"data":{"nodeToken":"node-new-66"}})",
       "网络错误: ", "", false},
  };
  log_in_earlier();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    platform.answer(node_route, 200, c.node_reply);
    const auto before = platform.requests().size();
    const auto lines_before = logs.lines().size();
    auto r = run(auth::login_with_wechat(*app, c.token, "wx-ref-88"));
    ASSERT_FALSE(r);
    if (c.want.ends_with(": ")) {
      EXPECT_TRUE(r.error().text.starts_with(c.want)) << r.error().text;
    } else {
      EXPECT_EQ(r.error().text, c.want);
    }
    // Counts requests on every route, so a failed node token may not cause a refresh or a second
    // try either.
    EXPECT_EQ(platform.requests().size() - before, c.requested ? 1u : 0u);
    expect_credentials(earlier);
    const auto lines = logs.lines();
    const std::vector<std::string> added(lines.begin() + static_cast<long>(lines_before), lines.end());
    EXPECT_EQ(added, c.log_line.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.log_line});
  }
}

TEST_F(LoginTest, UnreachablePlatformIsANetworkErrorOfEveryCommand) {
  // The fake is destroyed at the end of the block and only its address is kept, so nothing of it
  // is left to answer there.
  std::string closed;
  {
    FakePlatform gone;
    closed = gone.base();
  }
  point_at(closed);
  // After point_at(), because the new app has slots of its own that must hold the earlier login.
  log_in_earlier();
  // Results that carry a value are reduced to success or error, so that all five commands can run
  // through one loop.
  const std::function<core::Result<void>()> calls[] = {
      [&] { return run(auth::send_sms(*app, "13800138000")); },
      [&] { return run(auth::login(*app, "13800138000", "123456")); },
      [&]() -> core::Result<void> {
        auto r = run(auth::wechat_authorize(*app, "supplier"));
        if (!r) return std::move(r).error();
        return core::ok();
      },
      [&]() -> core::Result<void> {
        auto r = run(auth::wechat_login_status(*app, "s"));
        if (!r) return std::move(r).error();
        return core::ok();
      },
      [&] { return run(auth::login_with_wechat(*app, "wx-acc-77", std::nullopt)); },
  };
  for (std::size_t i = 0; i < std::size(calls); ++i) {
    SCOPED_TRACE(i);
    auto r = calls[i]();
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().text.starts_with("网络错误: ")) << r.error().text;
  }
  // One check after the loop is enough: a change made by any of the five calls would still be
  // visible here.
  expect_credentials(earlier);
}

}  // namespace
