/*
 * Tests the comparison of version numbers and the request that asks the platform for its version
 * policy. The comparison runs over a table of pairs. The policy tests use an App whose API address
 * points at a fake platform: a canned answer is set, the request runs to its end, and then the
 * result, the request sent and the log are checked. The answer must be set before the call that is
 * to receive it.
 */
#include "version/version.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "support/fake_platform.h"
#include "support/test_support.h"

namespace {

using testing_support::FakePlatform;
using testing_support::header_value;
using testing_support::LogCapture;
using testing_support::request_line;
using testing_support::TestApp;

constexpr const char* policy_route = "GET /supplier-client/version-policy";

TEST(VersionLessThan, ComparesThreeNumbersReadLeniently) {
  const struct {
    const char* a;
    const char* b;
    bool want;
  } cases[] = {
      {"0.4.9", "0.4.9", false},
      {"0.4.9", "v0.4.9", false},
      {"0.4.9", "vv0.4.9", false},
      {"0.4.9", "0.4.10", true},  // numeric, not textual
      {"0.4.10", "0.4.9", false},
      {"0.4.9", "0.5", true},     // (0, 5, 0)
      {"0.4.9", "1", true},
      {"0.4.9", "0", false},
      {"0.4.9", "", false},
      {"0.4.9", "latest", false},
      {"0.4.9", "0.4.9-beta", false},  // (0, 4, 0)
      {"0.4.9", "0.4.9.7", false},     // the fourth piece is ignored
      {"0.4.9", "V1.0.0", false},      // an upper-case V is not a prefix: (0, 0, 0)
      {"0.4.9", "+0.+5", true},        // one '+' per piece is allowed
      {"0.4.9", "0.++5", false},
      {"0.4.9", "0. 5", false},        // a blank makes the piece 0
      {"0.4.9", "0..10", false},       // an empty piece is 0: (0, 0, 10)
      {"0.4.9", "0.4.4294967295", true},
      {"0.4.9", "0.4.4294967296", false},  // past 32 bits: 0
      {"0.4.9", "0.4.-10", false},
      {"v0.4.8", "0.4.9", true},
  };
  // An unreadable piece counts as 0 and doesn't make the comparison fail. "0.4.4294967296" is
  // therefore read as (0, 4, 0), which is below 0.4.9, while 4294967295 still fits and is above
  // it.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " < " + c.b);
    EXPECT_EQ(version::version_less_than(c.a, c.b), c.want);
  }
}

class VersionPolicyTest : public ::testing::Test {
 protected:
  // The platform member already exists when this body runs, so its address can go into the
  // settings. The token set here is the one expected in the Authorization header.
  VersionPolicyTest() {
    state::Settings settings = state::Settings::built_in();
    settings.api_base = platform.base();
    app = std::make_unique<state::App>(t.runtime(), settings, t.app().folders());
    app->state().jwt.set("acc-1");
  }

  // The optional from boxed() is filled from the task's result, success or error, so it can be
  // dereferenced here.
  core::Result<version::VersionCheck> get() {
    return *t.run(boxed(version::get_version_policy(*app)));
  }
  static core::Task<std::optional<core::Result<version::VersionCheck>>> boxed(
      core::Task<core::Result<version::VersionCheck>> task) {
    co_return co_await std::move(task);
  }

  // Members are destroyed in reverse order: the App goes before the platform it calls and the
  // runtime it was given, and the log capture goes last.
  LogCapture logs;
  TestApp t;
  FakePlatform platform;
  std::unique_ptr<state::App> app;
};

TEST_F(VersionPolicyTest, AsksForThisSystemAndPassesThePolicyOn) {
  platform.answer(policy_route, 200,
                  R"({"code":0,"data":{"minVersion":"0.4.10","latestVersion":"0.4.1","downloadUrl":"","notes":"x"}})");
  auto r = get();
  ASSERT_TRUE(r) << r.error().text;
  // The running version is 0.4.9. It is below the minimum 0.4.10, so the update is required even
  // though latestVersion is lower still. The unknown field "notes" is left out.
  EXPECT_EQ(to_json(*r).dump(), R"({"minVersion":"0.4.10","latestVersion":"0.4.1","mustUpdate":true,"downloadUrl":""})");

  const auto sent = platform.requests(policy_route);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(request_line(sent[0]), "GET /supplier-client/version-policy?target=linux&arch=x86_64 HTTP/1.1");
  EXPECT_EQ(header_value(sent[0], "Authorization"), "Bearer acc-1");
  EXPECT_EQ(logs.lines(), std::vector<std::string>{
                              "版本策略: current=0.4.9 target=linux/x86_64 minVersion=0.4.10 latest=0.4.1 mustUpdate=true"});

  // Now the minimum equals the running version, so nothing is forced, although 0.5.0 is newer. The
  // leading v doesn't affect the comparison and is passed on unchanged.
  platform.answer(policy_route, 200,
                  R"({"code":0,"data":{"minVersion":"v0.4.9","latestVersion":"0.5.0","downloadUrl":"https://d/x"}})");
  r = get();
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(*r, (version::VersionCheck{"v0.4.9", "0.5.0", false, "https://d/x"}));
}

TEST_F(VersionPolicyTest, FailuresAreTheirTextsAndUnlogged) {
  // An empty message is kept as it is; the default text is used when the field is absent. A
  // missing downloadUrl and a repeated minVersion both count as decoding errors.
  const struct {
    std::string reply;
    std::string want;
  } cases[] = {
      {R"({"code":50000,"message":"维护中"})", "维护中"},
      {R"({"code":50000,"message":""})", ""},
      {R"({"code":50000})", "获取版本策略失败"},
      {R"({"code":0,"data":null})", "响应数据为空"},
      {R"({"code":0,"data":{"minVersion":"0.4.0","latestVersion":"0.4.9"}})",
       "响应解析失败: error decoding response body"},
      {R"({"code":0,"data":{"minVersion":"0.4.0","minVersion":"0.4.1","latestVersion":"0.4.9","downloadUrl":""}})",
       "响应解析失败: error decoding response body"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    platform.answer(policy_route, 200, c.reply);
    auto r = get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, c.want);
  }
  app->state().jwt.set(std::nullopt);
  // Without a login the call has to fail before it sends anything, so the number of requests must
  // stay the same.
  const auto before = platform.requests().size();
  auto r = get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "未登录");
  EXPECT_EQ(platform.requests().size(), before);
  // Checked once at the end, this covers every failure above.
  EXPECT_TRUE(logs.lines().empty());
}

}  // namespace
