/*
 * Checks the remote configuration from its JSON records to the values the app runs on. A refresh
 * fetches the configuration, stores the timing values, and then, if a GPU backend is cached,
 * fetches the concurrency profile for it and stores the coefficients. That order decides what a
 * failure leaves behind: a bad configuration changes nothing and stops before the profile, while a
 * bad profile leaves the new timings in place. The two commands that read the configuration on
 * demand store nothing. The last test covers the bounds put on the intervals when they are read.
 */
#include "earnings/remote_config.h"

#include <gtest/gtest.h>

#include <string>

#include "api/api.h"
#include "core/json.h"
#include "support/scripted_platform.h"
#include "support/test_support.h"

namespace {

using testing_support::ok_envelope;

using namespace std::chrono_literals;
using testing_support::LogCapture;
using testing_support::PlatformApp;

constexpr const char* config_path = "/supplier-client/config";
constexpr const char* profile_path = "/supplier-client/concurrency-profile";

// The default intervals 10 and 30 equal those the app starts with, so tests that must see a stored
// value pass others, such as 15 and 60. Some cases edit this text by searching for the first "10"
// or the first "true"; a new field ahead of those that contains either would make them patch the
// wrong place.
std::string config_data(int interval = 10, int metric = 30, int total = 120) {
  return R"({"withdrawal":{"minAmount":1,"singleMaxAmount":500,"dailyMaxAmount":2000.5},)"
         R"("heartbeat":{"intervalSec":)" +
         std::to_string(interval) + R"(,"metricIntervalSec":)" + std::to_string(metric) +
         R"(},"inference":{"totalSec":)" + std::to_string(total) +
         R"(},"feedbackLogEnabled":true,"products":[{"code":"chat","displayName":"对话"}]})";
}
// Takes the values as raw JSON text, not as numbers, so that callers can write null, an object,
// 2.0 or a number too large for the field.
std::string profile_data(const std::string& idle, const std::string& full, const std::string& slo = "12.5",
                         const std::string& hysteresis = "2") {
  return R"({"minTokensPerSecond":)" + slo + R"(,"emaAlpha":0.5,"hysteresisBeats":)" + hysteresis +
         R"(,"gpuExternalPauseUtil":80,"gpuExternalResumeUtil":40,"gpuExternalPauseBeats":2,)"
         R"("gpuExternalResumeBeats":5,"gpuExternalSampleSec":0,"vramOverheadMb":512,"idle":)" +
         idle + R"(,"full":)" + full + "}";
}
constexpr const char* full_profile = R"({"vramRatio":0.9,"modeCap":24,"bandwidthGain":1.5})";

TEST(RemoteConfigRecords, ReadsByTheirRules) {
  // The product list may be absent but not null. Zero intervals are readable here, since the lower
  // bound is applied only on use. The switch must be a real boolean, and a repeated "code" in the
  // envelope fails the read. "extra keys" cuts off the closing brace, appends a member and closes
  // the object again.
  const struct {
    const char* name;
    std::string body;
    bool readable;
  } cases[] = {
      {"complete", ok_envelope(config_data()), true},
      {"products absent", ok_envelope(R"({"withdrawal":{"minAmount":1,"singleMaxAmount":2,"dailyMaxAmount":3},)"
                             R"("heartbeat":{"intervalSec":0,"metricIntervalSec":0},"inference":{"totalSec":0},)"
                             R"("feedbackLogEnabled":false})"),
       true},
      {"products null", ok_envelope(R"({"withdrawal":{"minAmount":1,"singleMaxAmount":2,"dailyMaxAmount":3},)"
                           R"("heartbeat":{"intervalSec":0,"metricIntervalSec":0},"inference":{"totalSec":0},)"
                           R"("feedbackLogEnabled":false,"products":null})"),
       false},
      {"extra keys", ok_envelope(config_data().substr(0, config_data().size() - 1) + R"(,"extra":{"x":[1]}})"), true},
      {"code twice", R"({"code":0,"code":0,"data":)" + config_data() + "}", false},
      {"interval as text", ok_envelope(config_data().replace(config_data().find("10"), 2, "\"10\"")), false},
      {"negative interval", ok_envelope(config_data(-1)), false},
      {"feedback switch as 1", ok_envelope(config_data().replace(config_data().find("true"), 4, "1")), false},
      {"heartbeat missing", ok_envelope(R"({"withdrawal":{"minAmount":1,"singleMaxAmount":2,"dailyMaxAmount":3},)"
                               R"("inference":{"totalSec":0},"feedbackLogEnabled":false})"),
       false},
      {"bad data with a non-zero code", R"({"code":5,"data":{"withdrawal":1}})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto read = api::read_api_response<earnings::RemoteConfig>(c.body);
    // The cause is asked for only when the read failed, because a successful result holds no
    // error; it makes a wrongly refused case easy to diagnose.
    EXPECT_EQ(bool(read), c.readable) << (read ? "" : read.error().cause);
  }
  // Index 1 is the "products absent" case, so keep its position when adding rows. The absent list
  // must read as an empty one.
  auto bare = api::read_api_response<earnings::RemoteConfig>(cases[1].body);
  ASSERT_TRUE(bare);
  EXPECT_TRUE(bare->data->products.empty());
}

TEST(RemoteConfigRecords, ProfileIntegersAreStrict) {
  // 4294967296 is 2^32, one more than an unsigned 32-bit integer holds. The strictness goes one
  // way: an integer field refuses 2.0, while the floating-point minTokensPerSecond accepts a plain
  // 20. An idle profile that is given must be complete, so leaving out modeCap fails the whole
  // record.
  const struct {
    const char* name;
    std::string body;
    bool readable;
  } cases[] = {
      {"integer SLO", ok_envelope(profile_data("null", "null", "20")), true},
      {"hysteresis -1", ok_envelope(profile_data("null", "null", "1", "-1")), false},
      {"hysteresis 2^32", ok_envelope(profile_data("null", "null", "1", "4294967296")), false},
      {"hysteresis 2.0", ok_envelope(profile_data("null", "null", "1", "2.0")), false},
      {"idle without modeCap", ok_envelope(profile_data(R"({"vramRatio":0.1,"bandwidthGain":1})", "null")), false},
      {"missing scalar", ok_envelope(R"({"minTokensPerSecond":1,"emaAlpha":0.5})"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(bool(api::read_api_response<earnings::ConcurrencyConfig>(c.body)), c.readable);
  }
  // Index 0 is the "integer SLO" case, read again to check its value as well as its success.
  auto slo = api::read_api_response<earnings::ConcurrencyConfig>(cases[0].body);
  ASSERT_TRUE(slo);
  EXPECT_EQ(slo->data->minTokensPerSecond, 20.0);
}

TEST(RemoteConfigRecords, AnswerKeepsDeclaredKeysAndWritesAmountsAsFloats) {
  // Input amounts 1 and 500 are integers and the record has an undeclared "extra" member, so the
  // dump below shows both effects: 1.0 and 500.0 come out, and "extra" is gone.
  auto read = api::read_api_response<earnings::RemoteConfig>(
      ok_envelope(config_data().substr(0, config_data().size() - 1) + R"(,"extra":1})"));
  ASSERT_TRUE(read);
  // Compared as text on purpose, since parsing the output again would hide the key order and the
  // ".0" of the amounts.
  EXPECT_EQ(earnings::to_json(*read->data).dump(),
            R"({"withdrawal":{"minAmount":1.0,"singleMaxAmount":500.0,"dailyMaxAmount":2000.5},)"
            R"("heartbeat":{"intervalSec":10,"metricIntervalSec":30},"inference":{"totalSec":120},)"
            R"("feedbackLogEnabled":true,"products":[{"code":"chat","displayName":"对话"}]})");
}

class RefreshTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Gives the refresh a detected backend. With an empty cache it would skip the profile request,
    // and the tests about the profile would check nothing.
    p.state().gpu_info_cache.set(state::GpuInfo{"RTX", 8192, 8000, state::GpuBackend::CudaV12, "NVIDIA", {}, {}});
  }
  core::Result<void> refresh() { return p.run(earnings::refresh_remote_config(p.app())); }
  // Values a failed refresh must leave alone.
  void expect_defaults() {
    EXPECT_EQ(p.state().heartbeat_interval_sec.get(), 10u);
    EXPECT_EQ(p.state().metric_interval_sec.get(), 30u);
    // The most telling of the four checks. A reply built by config_data() with its default
    // arguments carries the same intervals as a fresh state, 10 and 30, so wrongly storing it
    // would show up only here, where 120 would replace nullopt.
    EXPECT_EQ(p.state().inference_total_sec.get(), std::nullopt);
    EXPECT_EQ(p.state().concurrency_config.get(), state::ConcurrencyConfig{});
  }

  LogCapture logs;
  PlatformApp p;
};

TEST_F(RefreshTest, AppliesTheProfileOfTheCachedBackendWithTheBuiltInIdleForNull) {
  // Values that differ from the starting 10 and 30, so that the checks below can tell a stored
  // interval from an untouched one.
  p.platform.reply(config_path, ok_envelope(config_data(15, 60, 120)));
  p.platform.reply(profile_path, ok_envelope(profile_data("null", full_profile)));
  auto r = refresh();
  ASSERT_TRUE(r) << r.error().text;

  auto& st = p.state();
  EXPECT_EQ(st.heartbeat_interval_sec.get(), 15u);
  EXPECT_EQ(st.metric_interval_sec.get(), 60u);
  EXPECT_EQ(st.inference_total_sec.get(), std::optional<std::uint64_t>(120));
  const auto c = st.concurrency_config.get();
  EXPECT_EQ(c.minTokensPerSecond, 12.5);
  EXPECT_EQ(c.hysteresisBeats, 2u);
  EXPECT_EQ(c.gpuExternalSampleSec, 0u);  // stored as received
  EXPECT_EQ(c.vramOverheadMb, 512u);
  // Null for idle selects the built-in idle profile, while full, received in the same reply,
  // replaces its built-in counterpart. The two are resolved independently.
  EXPECT_EQ(c.idle, state::ConcurrencyConfig{}.idle);
  EXPECT_EQ(c.full, (state::ProfileConfig{0.9, 24, 1.5}));

  const auto targets = p.platform.targets();
  ASSERT_EQ(targets.size(), 2u);
  // Index 1 depends on the request order: the configuration first, the profile second. The cached
  // CudaV12 is sent as plain "cuda", without its version.
  EXPECT_EQ(targets[1], "GET /supplier-client/concurrency-profile?platform=linux&backend=cuda");
  EXPECT_TRUE(logs.contains("远程配置已缓存，推理超时=120s 心跳间隔=15s 采样间隔=60s 并发SLO=12.5tok/s"));
}

TEST_F(RefreshTest, StoresBuiltInCoefficientsWithoutBackendOrProfileData) {
  p.platform.reply(config_path, ok_envelope(config_data()));
  // Stores coefficients from a decoded profile first, among them an SLO of 12.5. The equality
  // check after the refresh then proves that the built-in values were written, not merely left in
  // place.
  p.state().concurrency_config.set(earnings::resolve(
      *api::read_api_response<earnings::ConcurrencyConfig>(ok_envelope(profile_data("null", "null")))->data));

  // No backend is known from here on, so the refresh has nothing to ask a profile for. It still
  // succeeds and sends no profile request.
  p.state().gpu_info_cache.set(std::nullopt);
  ASSERT_TRUE(refresh());
  EXPECT_EQ(p.platform.count(profile_path), 0);
  EXPECT_EQ(p.state().concurrency_config.get(), state::ConcurrencyConfig{});
  EXPECT_TRUE(logs.contains("backend 未检测完成，并发系数沿用内置默认值"));
  // The 16 comes from the built-in coefficients; 12.5 here would mean that the summary still used
  // the values stored at the start of the test.
  EXPECT_TRUE(logs.contains("远程配置已缓存，推理超时=120s 心跳间隔=10s 采样间隔=30s 并发SLO=16tok/s"));

  // A machine without a GPU counts as detected, unlike the empty cache above, so a profile is
  // requested, with backend=cpu.
  p.state().gpu_info_cache.set(state::GpuInfo::cpu_only());
  p.state().concurrency_config.set({});
  // Alters one coefficient so that a refresh that skipped the write would be noticed.
  p.state().concurrency_config.with([](auto& c) { c.emaAlpha = 0.9; });
  // Code 0 with null data counts as success for the profile and resets the coefficients, whereas
  // the configuration request treats the same reply as an error.
  p.platform.reply(profile_path, R"({"code":0,"data":null})");
  ASSERT_TRUE(refresh());
  EXPECT_EQ(p.platform.targets().back(), "GET /supplier-client/concurrency-profile?platform=linux&backend=cpu");
  EXPECT_EQ(p.state().concurrency_config.get(), state::ConcurrencyConfig{});
  EXPECT_TRUE(logs.contains("并发系数响应数据为空，沿用内置默认值"));
}

TEST_F(RefreshTest, ConfigurationFailuresStoreNothingAndSkipTheProfile) {
  // A null log means that the case checks no log line. The server's own message "维护中" does not
  // appear in the refresh error, which has a fixed text; get_remote_config, tested further down,
  // does pass it on. The HTML page with status 500 is reported as a decoding failure, and the
  // status is not mentioned.
  const struct {
    const char* name;
    std::string body;
    int status;
    std::string error;
    const char* log;
  } cases[] = {
      {"code with message", R"({"code":7,"message":"维护中"})", 200, "远程配置响应异常", "远程配置响应异常"},
      {"no data", R"({"code":0,"data":null})", 200, "远程配置响应数据为空", nullptr},
      {"code twice", R"({"code":0,"code":0,"data":)" + config_data() + "}", 200,
       "响应解析失败: error decoding response body", "拉取远程配置失败: 响应解析失败: error decoding response body"},
      {"server error page", "<html>", 500, "响应解析失败: error decoding response body", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    p.platform.reply(config_path, c.body, c.status);
    auto r = refresh();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, c.error);
    if (c.log) {
      EXPECT_TRUE(logs.contains(c.log));
    }
    expect_defaults();
  }
  // Counted over all the cases together: no failed configuration may lead to a profile request.
  EXPECT_EQ(p.platform.count(profile_path), 0);
}

TEST_F(RefreshTest, ProfileFailureKeepsCoefficientsButTheTimingValuesStand) {
  // Scripted once for both rounds; only the profile reply changes inside the loop.
  p.platform.reply(config_path, ok_envelope(config_data(15, 60, 120)));
  const struct {
    const char* name;
    std::string body;
    std::string error;
  } cases[] = {
      {"code", R"({"code":3,"message":"x"})", "并发系数响应异常"},
      {"hysteresis -1", ok_envelope(profile_data("null", "null", "1", "-1")), "响应解析失败: error decoding response body"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    p.platform.reply(profile_path, c.body);
    auto r = refresh();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, c.error);
    // The intervals were stored before the profile was requested, and the later failure does not
    // roll them back.
    EXPECT_EQ(p.state().heartbeat_interval_sec.get(), 15u);
    EXPECT_EQ(p.state().metric_interval_sec.get(), 60u);
    EXPECT_EQ(p.state().inference_total_sec.get(), std::optional<std::uint64_t>(120));
    EXPECT_EQ(p.state().concurrency_config.get(), state::ConcurrencyConfig{});
  }
  // The summary line belongs to a refresh that got through both steps, so a failed profile must
  // not produce it although the timings were stored.
  EXPECT_FALSE(logs.contains("远程配置已缓存"));
}

TEST_F(RefreshTest, LoggedOutSendsNothing) {
  // Clearing the token is what makes the app logged out. The refresh and the command then fail
  // with texts of their own, and the switch query answers false, since it returns a plain bool
  // with no room for an error.
  p.state().jwt.set(std::nullopt);
  auto r = refresh();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "未登录，无法拉取远程配置");
  EXPECT_TRUE(p.platform.targets().empty());

  auto got = p.run(earnings::get_remote_config(p.app()));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text, "未登录");
  EXPECT_FALSE(p.run(earnings::is_feedback_log_enabled(p.app())));
}

TEST_F(RefreshTest, CommandsReadTheConfigurationAfreshAndKeepNothing) {
  // A server message is passed on as it is, even when empty; only a missing one is replaced by the
  // fixed text. The feedback switch is true only for the readable reply that says so: a failure of
  // any kind in this table reads as false.
  const struct {
    const char* name;
    std::string body;
    std::optional<std::string> error;  // of get_remote_config
    bool feedback;
  } cases[] = {
      {"readable", ok_envelope(config_data()), std::nullopt, true},
      {"switch off", ok_envelope(config_data().replace(config_data().find("true"), 4, "false")), std::nullopt, false},
      {"code with message", R"({"code":7,"message":"维护中"})", "维护中", false},
      {"code with empty message", R"({"code":7,"message":""})", "", false},
      {"code without message", R"({"code":7})", "获取配置失败", false},
      {"no data", R"({"code":0,"data":null})", "响应数据为空", false},
      {"unreadable", R"({"code":0,"data":{}})", "响应解析失败: error decoding response body", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    p.platform.reply(config_path, c.body);
    auto got = p.run(earnings::get_remote_config(p.app()));
    EXPECT_EQ(bool(got), !c.error);
    // A wrong outcome is already reported by the line above; this guard keeps the text comparison
    // from touching an error or an expected text that is not there.
    if (!got && c.error) {
      EXPECT_EQ(got.error().text, *c.error);
    }
    EXPECT_EQ(p.run(earnings::is_feedback_log_enabled(p.app())), c.feedback);
  }
  // The loop included readable replies, so unchanged state shows that the commands hand the
  // configuration over without storing it.
  expect_defaults();
  EXPECT_EQ(p.platform.count(profile_path), 0);
}

TEST(RemoteConfigIntervals, NeverLessThanOneSecond) {
  state::AppState st;
  // Zero is raised to 1 second, 1 and 10 pass through, and the largest 64-bit value is cut to 365
  // days, that is 31536000 seconds. Without an upper bound that last value would not fit the
  // signed count of std::chrono::seconds.
  const struct {
    std::uint64_t stored;
    std::chrono::seconds used;
  } cases[] = {{0, 1s}, {1, 1s}, {10, 10s}, {~0ULL, std::chrono::seconds(365LL * 24 * 3600)}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored);
    st.heartbeat_interval_sec.set(c.stored);
    st.metric_interval_sec.set(c.stored);
    EXPECT_EQ(earnings::heartbeat_interval(st), c.used);
    EXPECT_EQ(earnings::metric_interval(st), c.used);
    // The bounds apply to the returned interval only; the stored number stays as it was received.
    EXPECT_EQ(st.heartbeat_interval_sec.get(), c.stored);
  }
}

}  // namespace
