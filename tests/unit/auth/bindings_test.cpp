/*
 * Calls the WeChat and phone binding functions, and the access refresh, against a fake platform
 * and compares each result as one line of text. The fixture keeps a logged-in app whose API base
 * is the fake. A test registers a reply for a route, makes the call, then looks at the outcome,
 * the recorded requests and the token slots. The five binding calls share one table of routes and
 * lambdas, so a single loop checks a rule on all of them.
 */
#include "auth/bindings.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "credentials/credentials.h"
#include "support/fake_platform.h"
#include "support/test_support.h"

namespace {

using testing_support::FakePlatform;
using testing_support::header_value;
using testing_support::request_body;
using testing_support::request_line;
using testing_support::TestApp;
using testing_support::boxed;

// Expected when the phone bind is answered with code 40904. It is compared byte for byte, so
// punctuation counts.
constexpr const char* merge_text =
    "该手机号已注册，请用手机号登录该账号，并在其账户页绑定微信，即可将两个账号（含余额）合并";

class BindingsTest : public ::testing::Test {
 protected:
  BindingsTest() {
    state::Settings settings = state::Settings::built_in();
    settings.api_base = platform.base();
    // A separate app beside t.app(), on the same runtime and folders, because its API base has to
    // be the fake platform's.
    app = std::make_unique<state::App>(t.runtime(), settings, t.app().folders());
    // The members need a token: without one they fail before a request goes out, and no reply
    // would ever be judged.
    app->state().jwt.set("acc-1");
    app->set_event_sink([this](std::string_view name, const nlohmann::json&) {
      std::lock_guard lock{events_mutex};
      events.emplace_back(name);
    });
  }

  template <class T>
  core::Result<T> run(core::Task<core::Result<T>> task) {
    // The box gives the runner an optional to hold; the dereference takes the Result out again.
    return *t.run(boxed(std::move(task)));
  }
  // "ok: VALUE" (null for none), or the error text.
  std::string outcome(core::Task<core::Result<std::string>> task) {
    auto r = run(std::move(task));
    return r ? "ok: " + *r : r.error().text;
  }
  std::string outcome(core::Task<core::Result<void>> task) {
    auto r = run(std::move(task));
    return r ? "ok: null" : r.error().text;
  }

  // The fallback is the text expected when a refusal has no message field. The call uses fixed
  // arguments and returns the text made by outcome().
  struct Member {
    const char* route;
    const char* fallback;
    std::function<std::string()> call;
  };
  // The lambdas reach the app through the fixture, so the list may outlive this function but not
  // the fixture. Its order is also the order in which the request test expects sent[0] to sent[4].
  std::vector<Member> family() {
    return {
        {"GET /user/wechat/bind-url", "获取绑定URL失败", [&] { return outcome(auth::wechat_bind_url(*app, "supplier")); }},
        {"GET /user/wechat/pay-bind-url", "获取提现绑定URL失败",
         [&] { return outcome(auth::wechat_pay_bind_url(*app, "supplier")); }},
        {"DELETE /user/wechat", "解绑失败", [&] { return outcome(auth::wechat_unbind(*app)); }},
        {"DELETE /user/wechat/pay", "解绑失败", [&] { return outcome(auth::wechat_pay_unbind(*app)); }},
        {"POST /user/phone/bind", "绑定失败", [&] { return outcome(auth::bind_phone(*app, "13800000002", "123456")); }},
    };
  }

  // Declared before app, and so destroyed after it: the app's event sink writes to both of these.
  std::mutex events_mutex;
  std::vector<std::string> events;
  TestApp t;
  FakePlatform platform;
  std::unique_ptr<state::App> app;
};

// A message that is present wins even when empty, so "" is expected as it stands; the fallback
// appears only when the field is absent.
TEST_F(BindingsTest, EachMemberJudgesTheEnvelopeAlike) {
  for (const auto& m : family()) {
    SCOPED_TRACE(m.route);
    // Just the two URL routes contain "url", and they need data to be a string. The other three
    // succeed on code 0 whatever data holds, so null, a string and an object all give "ok: null".
    const bool url = std::string(m.route).find("url") != std::string::npos;
    const struct {
      std::string reply;
      std::string want;
    } cases[] = {
        {R"({"code":40000,"message":"已绑定"})", "已绑定"},
        {R"({"code":40000,"message":""})", ""},
        {R"({"code":40000})", m.fallback},
        {R"({"code":0,"data":null})", url ? "响应数据为空" : "ok: null"},
        {R"({"code":0,"data":"https://wx/bind?s=1"})", url ? "ok: https://wx/bind?s=1" : "ok: null"},
        {R"({"code":0,"data":{"any":[1]}})",
         url ? "响应解析失败: error decoding response body" : "ok: null"},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.reply);
      platform.answer(m.route, 200, c.reply);
      EXPECT_EQ(m.call(), c.want);
    }
  }
  // Neither a refusal nor an undecodable reply may log the user out.
  EXPECT_EQ(app->state().jwt.get(), "acc-1");
}

TEST_F(BindingsTest, RequestsCarryTheRoleTheBodyAndTheToken) {
  for (const auto& m : family()) platform.answer(m.route, 200, R"({"code":0,"data":"u"})");
  for (const auto& m : family()) m.call();
  const auto sent = platform.requests();
  // Five calls must give exactly five requests; this also guards the indexing below.
  ASSERT_EQ(sent.size(), 5u);
  EXPECT_EQ(request_line(sent[0]), "GET /user/wechat/bind-url?role=supplier HTTP/1.1");
  EXPECT_EQ(request_line(sent[1]), "GET /user/wechat/pay-bind-url?role=supplier HTTP/1.1");
  EXPECT_EQ(request_line(sent[2]), "DELETE /user/wechat HTTP/1.1");
  EXPECT_EQ(request_line(sent[3]), "DELETE /user/wechat/pay HTTP/1.1");
  EXPECT_EQ(request_line(sent[4]), "POST /user/phone/bind HTTP/1.1");
  // The keys are in alphabetical order, code before phone, although bind_phone takes the phone
  // first.
  EXPECT_EQ(request_body(sent[4]), R"({"code":"123456","phone":"13800000002"})");
  for (int i = 0; i < 4; ++i) EXPECT_EQ(request_body(sent[i]), "") << i;
  for (const auto& r : sent) EXPECT_EQ(header_value(r, "Authorization"), "Bearer acc-1");
}

// Code 40904 replaces the platform's own text: "phone exists" never reaches the user, and a
// missing message does not lead to the fallback 绑定失败.
TEST_F(BindingsTest, APhoneOfAnotherAccountAnswersTheMergeText) {
  platform.answer("POST /user/phone/bind", 200, R"({"code":40904,"message":"phone exists"})");
  EXPECT_EQ(outcome(auth::bind_phone(*app, "13800000002", "123456")), merge_text);
  platform.answer("POST /user/phone/bind", 200, R"({"code":40904})");
  EXPECT_EQ(outcome(auth::bind_phone(*app, "13800000002", "123456")), merge_text);
}

TEST_F(BindingsTest, LoggedOutEveryMemberFailsWithoutSending) {
  app->state().jwt.set(std::nullopt);
  for (const auto& m : family()) EXPECT_EQ(m.call(), "未登录") << m.route;
  EXPECT_TRUE(platform.requests().empty());
}

TEST_F(BindingsTest, RefreshAccessReplacesBothTokensOrEndsTheLogin) {
  platform.answer("POST /auth/refresh", 200, R"({"code":0,"data":{"accessToken":"acc-2","refreshToken":"ref-2"}})");
  app->state().refresh_token.set("ref-1");
  EXPECT_EQ(outcome(auth::refresh_access(*app)), "ok: null");
  // The old refresh token is what gets exchanged; the reply then replaces it together with the
  // access token.
  EXPECT_EQ(request_body(platform.requests().back()), R"({"refreshToken":"ref-1"})");
  EXPECT_EQ(app->state().jwt.get(), "acc-2");
  EXPECT_EQ(app->state().refresh_token.get(), "ref-2");
  const auto file = credentials::read_auth_file(*app);
  ASSERT_TRUE(file);
  EXPECT_EQ(file->jwt, "acc-2");

  // With no refresh token there is nothing to exchange, so the call fails without a request,
  // clears the access token and reports the expiry.
  app->state().refresh_token.set(std::nullopt);
  const auto before = platform.requests().size();
  EXPECT_EQ(outcome(auth::refresh_access(*app)), "登录已过期，请重新登录");
  EXPECT_EQ(platform.requests().size(), before);
  EXPECT_EQ(app->state().jwt.get(), std::nullopt);
  // Exactly one event in the whole test, so the successful refresh above raised none.
  EXPECT_EQ(events, std::vector<std::string>{"auth-expired"});
}

}  // namespace
