/*
 * Reads the platform's run-time configuration and the concurrency coefficients for this machine's
 * GPU backend. A refresh first stores the timing values in AppState, then hands the same
 * configuration to fetch_concurrency_profile, which stores coefficients either from the platform
 * or built in. The two front-end commands, get_remote_config and is_feedback_log_enabled, request
 * the configuration afresh and store nothing. The interval getters read the stored values and
 * bound them on the way out.
 */
#include "earnings/remote_config.h"

#include <algorithm>
#include <utility>
#include <nlohmann/json.hpp>

#include "api/api.h"
#include "core/json.h"
#include "core/log.h"
#include "core/text.h"
#include "credentials/credentials.h"
#include "platform/platform.h"
#include "state/app.h"
#include "earnings/log.h"

namespace earnings {

namespace {


state::ProfileConfig to_state(const ProfileConfig& p) { return {p.vramRatio, p.modeCap, p.bandwidthGain}; }

// The closing line of every refresh that stores coefficients.
void log_cached(const RemoteConfig& config, const state::ConcurrencyConfig& coefficients) {
  logger()->info("远程配置已缓存，推理超时={}s 心跳间隔={}s 采样间隔={}s 并发SLO={}tok/s", config.inference.totalSec,
                 config.heartbeat.intervalSec, config.heartbeat.metricIntervalSec,
                 core::plain_decimal(coefficients.minTokensPerSecond));
}

// The log line comes first because the coefficients are moved into the state afterwards.
void store_coefficients(state::App& app, const RemoteConfig& config, state::ConcurrencyConfig coefficients) {
  log_cached(config, coefficients);
  app.state().concurrency_config.set(std::move(coefficients));
}

std::string config_url(const state::App& app) { return api::api_url(app, "/supplier-client/config"); }

std::chrono::seconds at_least_one_second(std::uint64_t seconds) {
  // Far beyond any sensible interval, and safe for chrono arithmetic.
  constexpr std::uint64_t longest = 365ULL * 24 * 3600;
  // The clamp works on the unsigned count before it becomes a chrono value: 0 gives 1 s, 30 stays
  // 30 s, and anything above 31,536,000 gives that limit.
  return std::chrono::seconds(std::clamp<std::uint64_t>(seconds, 1, longest));
}

}  // namespace

nlohmann::ordered_json to_json(const RemoteConfig& config) { return core::json::to_json(config); }

state::ConcurrencyConfig resolve(const ConcurrencyConfig& p) {
  // A default-constructed state config carries the built-in values; only its two profiles are used
  // here.
  const state::ConcurrencyConfig built_in;
  state::ConcurrencyConfig c;
  c.minTokensPerSecond = p.minTokensPerSecond;
  c.emaAlpha = p.emaAlpha;
  c.hysteresisBeats = p.hysteresisBeats;
  c.gpuExternalPauseUtil = p.gpuExternalPauseUtil;
  c.gpuExternalResumeUtil = p.gpuExternalResumeUtil;
  c.gpuExternalPauseBeats = p.gpuExternalPauseBeats;
  c.gpuExternalResumeBeats = p.gpuExternalResumeBeats;
  c.gpuExternalSampleSec = p.gpuExternalSampleSec;
  c.vramOverheadMb = p.vramOverheadMb;
  // A profile is never mixed field by field: if the platform sends idle but not full, idle is
  // wholly the platform's and full wholly built in.
  c.idle = p.idle ? to_state(*p.idle) : built_in.idle;
  c.full = p.full ? to_state(*p.full) : built_in.full;
  return c;
}

core::Task<core::Result<void>> refresh_remote_config(state::App& app) {
  // Without a login no request is sent and the stored settings stay as they are.
  if (!credentials::has_jwt(app)) co_return core::Error{std::string(texts::not_logged_in)};

  const std::string url = config_url(app);
  auto request = api::authorized_get<RemoteConfig>(app, url);
  auto reply = co_await std::move(request);
  if (!reply) {
    logger()->warn("拉取远程配置失败: {}", reply.error().text);
    co_return std::move(reply).error();
  }
  if (reply->code != 0) {
    logger()->warn("{}", texts::config_bad_code);
    // The platform's own message is not used here, unlike in get_remote_config: any nonzero code
    // gives the same fixed text.
    co_return core::Error{std::string(texts::config_bad_code)};
  }
  if (!reply->data) co_return core::Error{std::string(texts::config_no_data)};

  // The timing values stand whatever the profile step below does.
  const RemoteConfig& config = *reply->data;
  auto& st = app.state();
  // Stored raw; the one-second floor is applied when the intervals are read, not here.
  st.inference_total_sec.set(config.inference.totalSec);
  st.heartbeat_interval_sec.set(config.heartbeat.intervalSec);
  st.metric_interval_sec.set(config.heartbeat.metricIntervalSec);

  // `config` refers to the object moved from here, so it must not be read after this line. An
  // error from the profile step becomes the result of the whole refresh, though the timing values
  // are already stored.
  auto profile_step = fetch_concurrency_profile(app, std::move(*reply->data));
  co_return co_await std::move(profile_step);
}

core::Task<core::Result<void>> fetch_concurrency_profile(state::App& app, RemoteConfig config) {
  const auto gpu = app.state().gpu_info_cache.get();
  if (!gpu) {
    logger()->warn("backend 未检测完成，并发系数沿用内置默认值");
    // A missing backend counts as success: the built-in coefficients replace whatever was stored,
    // and a later refresh can fetch the real ones.
    store_coefficients(app, config, state::ConcurrencyConfig{});
    co_return core::ok();
  }

  const std::string url = api::api_url(app, "/supplier-client/concurrency-profile",
                                       {{"platform", platform::os_name()},
                                        {"backend", state::backend_query_name(gpu->backend)}});
  auto request = api::authorized_get<ConcurrencyConfig>(app, url);
  auto reply = co_await std::move(request);
  if (!reply) {
    logger()->warn("拉取并发系数失败: {}", reply.error().text);
    // A failed request or a nonzero code returns without storing, so coefficients from an earlier
    // refresh stay in force.
    co_return std::move(reply).error();
  }
  if (reply->code != 0) {
    logger()->warn("{}", texts::profile_bad_code);
    co_return core::Error{std::string(texts::profile_bad_code)};
  }
  if (!reply->data) {
    logger()->warn("并发系数响应数据为空，沿用内置默认值");
    // A code-0 reply without data is not an error: the built-in coefficients are stored,
    // overwriting earlier ones.
    store_coefficients(app, config, state::ConcurrencyConfig{});
    co_return core::ok();
  }
  store_coefficients(app, config, resolve(*reply->data));
  co_return core::ok();
}

core::Task<core::Result<RemoteConfig>> get_remote_config(state::App& app) {
  const std::string url = config_url(app);
  auto request = api::authorized_get<RemoteConfig>(app, url);
  auto reply = co_await std::move(request);
  if (!reply) co_return std::move(reply).error();
  if (reply->code != 0) {
    co_return core::Error{reply->message.value_or(std::string(texts::get_config_failed))};
  }
  if (!reply->data) co_return core::Error{std::string(api::texts::empty_data)};
  co_return std::move(*reply->data);
}

core::Task<bool> is_feedback_log_enabled(state::App& app) {
  const std::string url = config_url(app);
  auto request = api::authorized_get<RemoteConfig>(app, url);
  auto reply = co_await std::move(request);
  // The order of the tests matters: the reply must exist before its code is read, and the data
  // before the switch. A network error, a refusal and missing data all end as false.
  co_return reply && reply->code == 0 && reply->data && reply->data->feedbackLogEnabled;
}

std::chrono::seconds heartbeat_interval(const state::AppState& state) {
  return at_least_one_second(state.heartbeat_interval_sec.get());
}

std::chrono::seconds metric_interval(const state::AppState& state) {
  return at_least_one_second(state.metric_interval_sec.get());
}

}  // namespace earnings
