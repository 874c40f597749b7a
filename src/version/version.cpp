/*
 * Asks the platform for its version policy and decides whether this client is too old to go on.
 * The request names the system and architecture; a failed call, a non-zero reply code or missing
 * data ends it with an error before any comparison. Otherwise both versions become number triples,
 * and the verdict goes back with the policy's own texts.
 */
#include "version/version.h"

#include <array>
#include <cstdint>
#include <limits>
#include <utility>
#include <nlohmann/json.hpp>

#include "api/api.h"
#include "core/json.h"
#include "core/log.h"
#include "core/text.h"
#include "platform/platform.h"
#include "state/app.h"
#include "state/settings.h"

namespace version {

namespace {

auto logger() { return core::logger("app_lib::version"); }

constexpr std::string_view policy_failed = "获取版本策略失败";

using Triple = std::array<std::uint32_t, 3>;

// One piece of a version; anything but digits (after one optional '+'), or a
// value past 32 bits, counts as 0.
std::uint32_t piece_number(std::string_view piece) {
  return static_cast<std::uint32_t>(core::unsigned_decimal(piece, std::numeric_limits<std::uint32_t>::max()).value_or(0));
}

Triple read_version(std::string_view text) {
  while (!text.empty() && text.front() == 'v') text.remove_prefix(1);
  // Starts as zeros, so an early break leaves the missing pieces 0: "v2.5" gives {2, 5, 0}.
  Triple numbers{};
  for (std::size_t i = 0; i < numbers.size(); ++i) {
    const auto dot = text.find('.');
    // With no dot left, this takes the whole rest; "3-beta" is not all digits, so "1.2.3-beta"
    // reads as {1, 2, 0}.
    numbers[i] = piece_number(text.substr(0, dot));
    if (dot == std::string_view::npos) break;
    text.remove_prefix(dot + 1);
  }
  return numbers;
}

}  // namespace

nlohmann::ordered_json to_json(const VersionCheck& check) { return core::json::to_json(check); }

// Arrays compare piece by piece as numbers, so 1.9.0 is below 1.10.0; equal versions give false.
bool version_less_than(std::string_view a, std::string_view b) { return read_version(a) < read_version(b); }

core::Task<core::Result<VersionCheck>> get_version_policy(state::App& app) {
  const std::string_view target = platform::os_name();
  const std::string_view arch = platform::arch_name();
  std::string url = api::api_url(app, "/supplier-client/version-policy", {{"target", target}, {"arch", arch}});
  auto task = api::authorized_get<VersionPolicy>(app, std::move(url));
  auto reply = co_await std::move(task);
  if (!reply) co_return std::move(reply).error();
  // Checked before the data, so the platform's own message wins over the empty-data text.
  if (reply->code != 0) co_return core::Error{reply->message.value_or(std::string(policy_failed))};
  if (!reply->data) co_return core::Error{std::string(api::texts::empty_data)};

  VersionPolicy& policy = *reply->data;
  // Must come before the moves below empty the policy's strings; latestVersion plays no part in
  // the verdict.
  const bool must_update = version_less_than(state::client_version, policy.minVersion);
  logger()->info("版本策略: current={} target={}/{} minVersion={} latest={} mustUpdate={}", state::client_version,
                 target, arch, policy.minVersion, policy.latestVersion, must_update);
  co_return VersionCheck{std::move(policy.minVersion), std::move(policy.latestVersion), must_update,
                         std::move(policy.downloadUrl)};
}

}  // namespace version
