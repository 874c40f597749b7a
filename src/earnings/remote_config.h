#pragma once

// The platform's run-time settings of a node: heartbeat and metrics
// intervals, the time budget of one inference, the concurrency coefficients
// of this machine's GPU backend, plus the withdrawal limits, product
// dictionary and feedback switch the front end reads.
//
// refresh_remote_config keeps the intervals, the budget and the coefficients
// in AppState (stored exactly as received, 0 included); readers of the
// intervals go through heartbeat_interval / metric_interval, which never give
// less than one second.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/json_record.h"
#include "core/result.h"
#include "core/runtime.h"
#include "state/types.h"

namespace state {
class App;
struct AppState;
}  // namespace state

namespace earnings {

namespace texts {
inline constexpr std::string_view not_logged_in = "未登录，无法拉取远程配置";
inline constexpr std::string_view config_bad_code = "远程配置响应异常";
inline constexpr std::string_view config_no_data = "远程配置响应数据为空";
inline constexpr std::string_view profile_bad_code = "并发系数响应异常";
inline constexpr std::string_view get_config_failed = "获取配置失败";
}  // namespace texts

struct WithdrawalConfig {
  double minAmount = 0;
  double singleMaxAmount = 0;
  double dailyMaxAmount = 0;

  static constexpr auto json_record() {
    using namespace core::json;
    return record("WithdrawalConfig", field("minAmount", &WithdrawalConfig::minAmount),
                  field("singleMaxAmount", &WithdrawalConfig::singleMaxAmount),
                  field("dailyMaxAmount", &WithdrawalConfig::dailyMaxAmount));
  }
};

struct HeartbeatConfig {
  std::uint64_t intervalSec = 0;
  std::uint64_t metricIntervalSec = 0;

  static constexpr auto json_record() {
    using namespace core::json;
    return record("HeartbeatConfig", field("intervalSec", &HeartbeatConfig::intervalSec),
                  field("metricIntervalSec", &HeartbeatConfig::metricIntervalSec));
  }
};

struct InferenceConfig {
  std::uint64_t totalSec = 0;

  static constexpr auto json_record() {
    using namespace core::json;
    return record("InferenceConfig", field("totalSec", &InferenceConfig::totalSec));
  }
};

// One entry of the product dictionary: code → display name.
struct RemoteProductInfo {
  std::string code;
  std::string displayName;

  static constexpr auto json_record() {
    using namespace core::json;
    return record("RemoteProductInfo", field("code", &RemoteProductInfo::code),
                  field("displayName", &RemoteProductInfo::displayName));
  }
};

// The data of GET /supplier-client/config. An absent products array is
// empty; products null fails the reply.
struct RemoteConfig {
  WithdrawalConfig withdrawal;
  HeartbeatConfig heartbeat;
  InferenceConfig inference;
  bool feedbackLogEnabled = false;
  std::vector<RemoteProductInfo> products;

  static constexpr auto json_record() {
    using namespace core::json;
    return record("RemoteConfig", field("withdrawal", &RemoteConfig::withdrawal),
                  field("heartbeat", &RemoteConfig::heartbeat), field("inference", &RemoteConfig::inference),
                  field("feedbackLogEnabled", &RemoteConfig::feedbackLogEnabled),
                  field("products", &RemoteConfig::products).default_if_absent());
  }
};

// The answer of get_remote_config: declared keys in declared order, the
// amounts as floating numbers (1 is written 1.0).
nlohmann::ordered_json to_json(const RemoteConfig& config);

// The coefficients of one concurrency mode as the platform sends them.
struct ProfileConfig {
  double vramRatio = 0;
  std::uint32_t modeCap = 0;
  double bandwidthGain = 0;

  static constexpr auto json_record() {
    using namespace core::json;
    return record("ProfileConfig", field("vramRatio", &ProfileConfig::vramRatio),
                  field("modeCap", &ProfileConfig::modeCap), field("bandwidthGain", &ProfileConfig::bandwidthGain));
  }
};

// The data of GET /supplier-client/concurrency-profile.
struct ConcurrencyConfig {
  double minTokensPerSecond = 0;
  double emaAlpha = 0;
  std::uint32_t hysteresisBeats = 0;
  std::uint32_t gpuExternalPauseUtil = 0;
  std::uint32_t gpuExternalResumeUtil = 0;
  std::uint32_t gpuExternalPauseBeats = 0;
  std::uint32_t gpuExternalResumeBeats = 0;
  std::uint64_t gpuExternalSampleSec = 0;
  std::uint64_t vramOverheadMb = 0;
  std::optional<ProfileConfig> idle;
  std::optional<ProfileConfig> full;

  static constexpr auto json_record() {
    using namespace core::json;
    using C = ConcurrencyConfig;
    return record("ConcurrencyConfig", field("minTokensPerSecond", &C::minTokensPerSecond),
                  field("emaAlpha", &C::emaAlpha), field("hysteresisBeats", &C::hysteresisBeats),
                  field("gpuExternalPauseUtil", &C::gpuExternalPauseUtil),
                  field("gpuExternalResumeUtil", &C::gpuExternalResumeUtil),
                  field("gpuExternalPauseBeats", &C::gpuExternalPauseBeats),
                  field("gpuExternalResumeBeats", &C::gpuExternalResumeBeats),
                  field("gpuExternalSampleSec", &C::gpuExternalSampleSec),
                  field("vramOverheadMb", &C::vramOverheadMb), field("idle", &C::idle), field("full", &C::full));
  }
};

// The scalars as received; a missing idle or full profile is the built-in
// one, each profile taken whole.
state::ConcurrencyConfig resolve(const ConcurrencyConfig& profile);

// Fetches the configuration and then the concurrency profile of the cached
// GPU backend; stores the two intervals and the inference budget once the
// configuration is read, and the coefficients as the profile step decides.
// Errors: "未登录，无法拉取远程配置", the request layer's texts,
// "远程配置响应异常", "远程配置响应数据为空", "并发系数响应异常".
core::Task<core::Result<void>> refresh_remote_config(state::App& app);

// The second half of refresh_remote_config: `config` is the configuration of
// the same refresh, named in its closing log line. Never starts a GPU
// detection; without a cached backend the built-in coefficients are stored.
core::Task<core::Result<void>> fetch_concurrency_profile(state::App& app, RemoteConfig config);

// Command get_remote_config: the configuration as read, nothing stored.
// Errors: the request layer's texts, the envelope's message (even empty) or
// "获取配置失败", "响应数据为空".
core::Task<core::Result<RemoteConfig>> get_remote_config(state::App& app);

// Command is_feedback_log_enabled: true only for a readable code-0 reply
// with data whose feedbackLogEnabled is true. Never fails.
core::Task<bool> is_feedback_log_enabled(state::App& app);

// The stored intervals for the heartbeat loop, at least one second each so
// that a 0 from the platform cannot make the loop spin.
std::chrono::seconds heartbeat_interval(const state::AppState& state);
std::chrono::seconds metric_interval(const state::AppState& state);

}  // namespace earnings
