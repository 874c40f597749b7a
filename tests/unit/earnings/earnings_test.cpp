/*
 * Checks how account and earnings replies are decoded and how the commands built on them talk to
 * the platform. The record tests feed raw JSON through the envelope reader and compare the
 * re-serialised text, which shows both what is refused and the exact form passed on to the page.
 * The command tests run coroutines against a fake platform with scripted answers, and compare
 * results, error texts and the requests received. A login token in the app state is a precondition
 * for a command to send anything.
 */
#include "earnings/earnings.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api/api.h"
#include "core/json.h"
#include "earnings/account_info.h"
#include "support/fake_platform.h"
#include "support/test_support.h"

namespace {

using testing_support::FakePlatform;
using testing_support::request_body;
using testing_support::request_line;
using testing_support::TestApp;

// The record as the page gets it, or nothing when the reply is unreadable.
template <class T>
std::optional<std::string> page_form(const std::string& data) {
  // Wraps the data in a successful envelope, reads it as `T` and writes it out again, so the
  // result shows key order, dropped keys and number format. The data is dereferenced once the
  // envelope is read, so cases pass a value other than null at the top level.
  auto reply = api::read_api_response<T>(R"({"code":0,"data":)" + data + "}");
  if (!reply) return std::nullopt;
  return core::json::to_json(*reply->data).dump();
}

// One decoding example. The reader is stored as a function, so a single table can mix cases for
// different record types.
struct DecodeCase {
  const char* name;
  std::function<std::optional<std::string>(const std::string&)> read;
  std::string data;
  std::optional<std::string> want;  // nothing: unreadable
};

void check(const std::vector<DecodeCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Compares optionals: an unreadable reply matches only an expected nothing, and a readable one
    // must match character for character. A failed case does not stop the rest.
    EXPECT_EQ(c.read(c.data), c.want);
  }
}

// These are instantiations of the template above, bound to short names so that they fit in the
// case tables.
const auto summary = page_form<earnings::EarningsSummary>;
const auto stats = page_form<earnings::InferenceStats>;

TEST(EarningsRecords, SummaryAndStatsReadStrictly) {
  // A fragment without braces and without `billingUnit`. It is used for the case that expects the
  // missing key to come out as an explicit null.
  const std::string product = R"("productCode":"chat","successCount":2,"usage":120,"earnings":3)";
  // Amounts are decimals, so an integer 12 comes out as `12.0`. Counts and usage must be written
  // as plain integers: 12.5 is refused, and so is `1e2` although it equals 100.
  // 9223372036854775808 is one more than a signed 64-bit integer can hold. Unknown keys are
  // dropped, but a missing, null, wrongly typed or repeated required key makes the whole reply
  // unreadable.
  check({
      {"summary", summary, R"({"currentEarnings":12,"totalEarned":30.5,"totalWithdrawn":18.5,"x":1})",
       R"({"currentEarnings":12.0,"totalEarned":30.5,"totalWithdrawn":18.5})"},
      {"summary without totalWithdrawn", summary, R"({"currentEarnings":1,"totalEarned":2})", std::nullopt},
      {"summary amount null", summary, R"({"currentEarnings":null,"totalEarned":2,"totalWithdrawn":0})",
       std::nullopt},
      {"summary amount as text", summary, R"({"currentEarnings":"1","totalEarned":2,"totalWithdrawn":0})",
       std::nullopt},
      {"summary key twice", summary,
       R"({"currentEarnings":1,"currentEarnings":1,"totalEarned":2,"totalWithdrawn":0})", std::nullopt},
      {"summary as text", summary, R"("12")", std::nullopt},
      {"stats empty", stats, R"({"totalCount":0,"products":[]})", R"({"totalCount":0,"products":[]})"},
      {"billingUnit absent, earnings integer", stats, R"({"totalCount":2,"products":[{)" + product + "}]}",
       R"({"totalCount":2,"products":[{"productCode":"chat","billingUnit":null,"successCount":2,"usage":120,"earnings":3.0}]})"},
      {"billingUnit null, unknown product, extra key", stats,
       R"({"totalCount":1,"products":[{"productCode":"new","billingUnit":null,"successCount":1,"usage":1,"earnings":0.5,"x":1}]})",
       R"({"totalCount":1,"products":[{"productCode":"new","billingUnit":null,"successCount":1,"usage":1,"earnings":0.5}]})"},
      {"billingUnit kept", stats,
       R"({"totalCount":1,"products":[{"productCode":"tts","billingUnit":"char","successCount":1,"usage":9,"earnings":1.25}]})",
       R"({"totalCount":1,"products":[{"productCode":"tts","billingUnit":"char","successCount":1,"usage":9,"earnings":1.25}]})"},
      {"usage with a fraction", stats,
       R"({"totalCount":1,"products":[{"productCode":"chat","successCount":1,"usage":12.5,"earnings":1}]})",
       std::nullopt},
      {"successCount with an exponent", stats,
       R"({"totalCount":1,"products":[{"productCode":"chat","successCount":1e2,"usage":1,"earnings":1}]})",
       std::nullopt},
      {"totalCount past 64 bits", stats, R"({"totalCount":9223372036854775808,"products":[]})", std::nullopt},
      {"products null", stats, R"({"totalCount":0,"products":null})", std::nullopt},
      {"products missing", stats, R"({"totalCount":0})", std::nullopt},
      {"productCode missing", stats, R"({"totalCount":1,"products":[{"successCount":1,"usage":1,"earnings":1}]})",
       std::nullopt},
      {"productCode null", stats,
       R"({"totalCount":1,"products":[{"productCode":null,"successCount":1,"usage":1,"earnings":1}]})",
       std::nullopt},
  });
}

const auto list = page_form<earnings::WithdrawalList>;
const auto withdrawal_id = page_form<earnings::WithdrawalIdData>;

// Puts one item into a page with fixed totals. The same wrapper serves for input and expected
// output, so a mismatch points to the item.
std::string page_of(const std::string& item) { return R"({"total":1,"page":1,"pageSize":20,"items":[)" + item + "]}"; }

TEST(EarningsRecords, WithdrawalsReadStrictly) {
  // The keys stand in output order, which is why this text can serve as both input and expected
  // result.
  const std::string full =
      R"({"id":5,"amount":"10.00","status":"completed","transferNo":"T1","failReason":"","snapshotBalance":"90.00",)"
      R"("periodStart":"2026-12-01","periodEnd":"2026-12-15","withdrawnAt":"2026-12-15T10:00:00","createdAt":"2026-12-15T09:00:00"})";
  // The expected form when the optional texts are absent: the keys are still written, each with
  // null, so the page sees the same shape in both cases.
  const std::string nulls =
      R"({"id":5,"amount":"10","status":"pending","transferNo":null,"failReason":null,"snapshotBalance":null,)"
      R"("periodStart":null,"periodEnd":null,"withdrawnAt":null,"createdAt":"c"})";
  // The withdrawal amount has to be text and the id an integer, the reverse being refused for
  // each. Id, amount, status and creation time are required, while the other six texts may be
  // absent or null. One bad item makes the entire list unreadable instead of being left out.
  check({
      {"all ten keys", list, page_of(full), page_of(full)},
      {"optional texts absent", list, page_of(R"({"createdAt":"c","status":"pending","amount":"10","id":5,"x":[1]})"),
       page_of(nulls)},
      {"optional texts null", list, page_of(nulls), page_of(nulls)},
      {"extra list keys dropped", list, R"({"total":0,"page":3,"pageSize":20,"items":[],"more":true})",
       R"({"total":0,"page":3,"pageSize":20,"items":[]})"},
      {"amount as a number", list, page_of(R"({"id":5,"amount":10,"status":"pending","createdAt":"c"})"),
       std::nullopt},
      {"id missing", list, page_of(R"({"amount":"10","status":"pending","createdAt":"c"})"), std::nullopt},
      {"status missing", list, page_of(R"({"id":5,"amount":"10","createdAt":"c"})"), std::nullopt},
      {"createdAt missing", list, page_of(R"({"id":5,"amount":"10","status":"pending"})"), std::nullopt},
      {"id as text", list, page_of(R"({"id":"5","amount":"10","status":"pending","createdAt":"c"})"), std::nullopt},
      {"item a bare text", list, page_of(R"("row")"), std::nullopt},
      {"items null", list, R"({"total":0,"page":1,"pageSize":20,"items":null})", std::nullopt},
      {"pageSize missing", list, R"({"total":0,"page":1,"items":[]})", std::nullopt},
      {"withdrawal id", withdrawal_id, R"({"withdrawalId":12345})", R"({"withdrawalId":12345})"},
      {"withdrawal id fractional", withdrawal_id, R"({"withdrawalId":1.5})", std::nullopt},
      {"withdrawal id missing", withdrawal_id, R"({})", std::nullopt},
  });
}

const auto user = page_form<earnings::UserInfo>;
const auto node = page_form<earnings::NodeInfo>;

TEST(AccountRecords, UserAndNodeInfoReadStrictly) {
  // Closes the object but does not open it: it is appended to `{"userId":7,` to form the full
  // expected record.
  const std::string six_nulls =
      R"("nickname":null,"phone":null,"phoneBound":null,"wechatBound":null,"wechatPayStatus":null,"avatarUrl":null})";
  // Just `userId` is required for a user, and negative values such as -3 are accepted. Optional
  // fields may be null or absent but not of another type, so the text `"true"` is no boolean.
  // Output follows the record's own key order whatever the input order. For a node, status is
  // required and the node id is read past without being passed on.
  check({
      {"only userId", user, R"({"userId":7})", R"({"userId":7,)" + six_nulls},
      {"all keys", user,
       R"({"avatarUrl":"https://a/p.png","wechatPayStatus":"active","wechatBound":false,"phoneBound":true,"phone":"138","nickname":"n","userId":-3,"x":1})",
       R"({"userId":-3,"nickname":"n","phone":"138","phoneBound":true,"wechatBound":false,"wechatPayStatus":"active","avatarUrl":"https://a/p.png"})"},
      {"bindings null", user, R"({"userId":7,"phoneBound":null,"wechatBound":null})", R"({"userId":7,)" + six_nulls},
      {"userId missing", user, R"({"nickname":"n"})", std::nullopt},
      {"userId fractional", user, R"({"userId":1.5})", std::nullopt},
      {"userId past 64 bits", user, R"({"userId":9223372036854775808})", std::nullopt},
      {"userId as text", user, R"({"userId":"7"})", std::nullopt},
      {"userId null", user, R"({"userId":null})", std::nullopt},
      {"phoneBound as text", user, R"({"userId":7,"phoneBound":"true"})", std::nullopt},
      {"nickname as number", user, R"({"userId":7,"nickname":1})", std::nullopt},
      {"node status only", node, R"({"status":"online"})", R"({"status":"online","lastHeartbeatAt":null})"},
      {"node id not passed on", node, R"({"nodeId":9,"status":"offline","lastHeartbeatAt":"t"})",
       R"({"status":"offline","lastHeartbeatAt":"t"})"},
      {"node status missing", node, R"({"lastHeartbeatAt":"t"})", std::nullopt},
      {"node status null", node, R"({"status":null})", std::nullopt},
  });
}

class EarningsCommandTest : public ::testing::Test {
 protected:
  EarningsCommandTest() {
    state::Settings settings = state::Settings::built_in();
    // The app is pointed at the fake platform before it is created, because the settings are
    // handed to its constructor.
    settings.api_base = platform.base();
    app = std::make_unique<state::App>(t.runtime(), settings, t.app().folders());
    // Without a token each command stops with a not-logged-in error, so the fixture signs in and
    // the last part of the envelope test signs out again.
    app->state().jwt.set("acc-1");
  }

  template <class T>
  core::Result<T> run(core::Task<core::Result<T>> task) {
    // The command's result is wrapped in an optional for the runner and unwrapped here, so tests
    // deal with the plain result, including its error.
    return *t.run(boxed(std::move(task)));
  }
  template <class T>
  static core::Task<std::optional<core::Result<T>>> boxed(core::Task<core::Result<T>> task) {
    // The task is taken by value and so lives in this coroutine's frame until the awaited command
    // has finished.
    co_return co_await std::move(task);
  }

  // The error text of a command, or "ok".
  template <class T>
  std::string outcome(core::Task<core::Result<T>> task) {
    // Reduces results of different types to one text, which lets the envelope test keep all
    // commands in a single table.
    auto r = run(std::move(task));
    return r ? "ok" : r.error().text;
  }

  TestApp t;
  FakePlatform platform;
  // Declared last because it uses the runtime of `t` and the address of `platform`; it is
  // therefore destroyed before both.
  std::unique_ptr<state::App> app;
};

TEST_F(EarningsCommandTest, EachCommandJudgesTheEnvelopeWithItsOwnDefault) {
  // Couples a route with its own default message and a way to issue the call. The call is a
  // function rather than a stored task, since each reply needs a fresh run.
  struct Command {
    const char* route;
    const char* fallback;
    std::function<std::string()> call;
  };
  const std::vector<Command> commands = {
      {"GET /supplier-client/earnings/summary", "获取收益失败",
       [&] { return outcome(earnings::get_earnings_summary(*app)); }},
      {"GET /supplier-client/earnings/stats", "获取推理统计失败",
       [&] { return outcome(earnings::get_inference_stats(*app)); }},
      {"POST /supplier-client/earnings/withdraw", "提现失败", [&] { return outcome(earnings::withdraw(*app, "10")); }},
      {"GET /supplier-client/earnings/withdrawals", "获取提现记录失败",
       [&] { return outcome(earnings::get_withdrawals(*app, std::nullopt)); }},
      {"GET /supplier-client/me", "获取账户信息失败", [&] { return outcome(earnings::get_user_info(*app)); }},
      {"GET /supplier-client/node/info", "",
       [&] { return outcome(earnings::get_node_info(*app, [](state::App&) { return std::string("m1"); })); }},
  };
  // Six commands are run against seven replies each, giving 42 calls that must follow the same
  // rules and differ only in the default message.
  for (const auto& c : commands) {
    SCOPED_TRACE(c.route);
    // A null or absent message falls back to the command's default, and a successful code without
    // data is an error of its own. In the last case the empty object lacks the keys that each
    // record requires, so the parse error wins over the platform's code and message.
    const struct {
      std::string reply;
      std::string want;
    } cases[] = {
        {R"({"code":40300,"message":"余额不足"})", "余额不足"},
        {R"({"code":40300,"message":""})", ""},
        {R"({"code":40300,"message":null})", c.fallback},
        {R"({"code":40300})", c.fallback},
        {R"({"code":0,"data":null})", "响应数据为空"},
        {R"({"code":0})", "响应数据为空"},
        // The data is read before the code is judged.
        {R"({"code":40300,"message":"m","data":{}})", "响应解析失败: error decoding response body"},
    };
    for (const auto& k : cases) {
      SCOPED_TRACE(k.reply);
      // Sets the answer for this route anew before each call, so the call sees the reply named in
      // the trace.
      platform.answer(c.route, 200, k.reply);
      EXPECT_EQ(c.call(), k.want);
    }
  }

  app->state().jwt.set(std::nullopt);
  // Counted after the signed-in calls. An unchanged count at the end proves that the login check
  // happens before anything is sent.
  const auto before = platform.requests().size();
  for (const auto& c : commands) EXPECT_EQ(c.call(), "未登录") << c.route;
  EXPECT_EQ(platform.requests().size(), before);
}

TEST_F(EarningsCommandTest, WithdrawSendsTheAmountAsGivenAndAnswersTheBareId) {
  platform.answer("POST /supplier-client/earnings/withdraw", 200, R"({"code":0,"data":{"withdrawalId":12345}})");
  // The amount is neither trimmed nor checked on this side: ` 10 ` keeps its spaces and `abc` is
  // sent as it is, leaving the judgement to the platform.
  for (const std::string amount : {" 10 ", "abc", ""}) {
    auto r = run(earnings::withdraw(*app, amount));
    ASSERT_TRUE(r) << r.error().text;
    // The caller gets the number itself, not the record with `withdrawalId` around it.
    EXPECT_EQ(*r, 12345);
    EXPECT_EQ(request_body(platform.requests().back()), nlohmann::json({{"amount", amount}}).dump());
  }
}

TEST_F(EarningsCommandTest, WithdrawalsAskForTheGivenPageOfTwenty) {
  platform.answer("GET /supplier-client/earnings/withdrawals", 200,
                  R"({"code":0,"data":{"total":0,"page":1,"pageSize":20,"items":[]}})");
  // A missing page becomes 1, but an explicit 0 is sent unchanged, so the default depends on
  // absence and not on the value. 4294967295 is the largest 32-bit unsigned number and must not
  // wrap or turn negative. The page size is fixed at 20.
  const struct {
    std::optional<std::uint32_t> page;
    const char* want;
  } cases[] = {
      {std::nullopt, "page=1&pageSize=20"},
      {0u, "page=0&pageSize=20"},
      {3u, "page=3&pageSize=20"},
      {4294967295u, "page=4294967295&pageSize=20"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    ASSERT_TRUE(run(earnings::get_withdrawals(*app, c.page)));
    // Compares the whole request line, so the order of the query parameters is checked too.
    EXPECT_EQ(request_line(platform.requests().back()),
              std::string("GET /supplier-client/earnings/withdrawals?") + c.want + " HTTP/1.1");
  }
}

TEST_F(EarningsCommandTest, NodeInfoAsksWithTheCachedIdElseAComputedOneItDoesNotKeep) {
  platform.answer("GET /supplier-client/node/info", 200, R"({"code":0,"data":{"status":"online"}})");
  // Counts how often the id is computed; the lambda captures it by reference, so the count
  // survives across both calls.
  int computed = 0;
  auto compute = [&](state::App&) {
    ++computed;
    return std::string("computed-id");
  };

  ASSERT_TRUE(run(earnings::get_node_info(*app, compute)));
  EXPECT_EQ(request_line(platform.requests().back()), "GET /supplier-client/node/info?machineId=computed-id HTTP/1.1");
  // The computed id is used for this request but not stored, so a later call without a cached id
  // would compute it again.
  EXPECT_EQ(app->state().machine_id.get(), std::nullopt);

  app->state().machine_id.set("cached-id");
  ASSERT_TRUE(run(earnings::get_node_info(*app, compute)));
  EXPECT_EQ(request_line(platform.requests().back()), "GET /supplier-client/node/info?machineId=cached-id HTTP/1.1");
  // Still 1 after the second request: with a cached id present, the compute function is not
  // called.
  EXPECT_EQ(computed, 1);
}

}  // namespace
