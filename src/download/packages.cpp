/*
 * Links the engine upgrades to three places: the platform's policy endpoint, the configuration
 * with its records of installed builds, and the progress events. An upgrade asks package_backend
 * first, passes its answer to fetch_engine_package_policy and calls record_engine_package once the
 * package is in place. Records are read and changed inside config.with, so they share one lock.
 * llama is held twice, in the enginePackages map and in the legacy engineBuildNo and
 * engineVersion, and recording or forgetting it changes both.
 */
#include "download/packages.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "api/api.h"
#include "config/config.h"
#include "engine/registry.h"
#include "gpu/gpu.h"
#include "platform/platform.h"
#include "state/app.h"

namespace download {

using engine::EngineKind;

core::Task<std::string> package_backend(state::App& app, EngineKind kind) {
  if (kind == EngineKind::rapidocr) co_return std::string("any");
  const state::GpuInfo info = co_await gpu::get_gpu_info(app);
  co_return std::string(state::backend_query_name(info.backend));
}

core::Task<core::Result<EnginePackagePolicy>> fetch_engine_package_policy(state::App& app, EngineKind kind,
                                                                           std::string backend) {
  const std::string url = api::api_url(app, "/supplier-client/engine-package/policy",
                                       {{"engineType", engine::engine_type_code(kind)},
                                        {"platform", platform::os_name()},
                                        {"arch", platform::arch_short()},
                                        {"backend", backend}});
  auto reply = co_await api::authorized_get<EnginePackagePolicy>(app, url);
  if (!reply) co_return core::Error{fmt::format("{}: {}", texts::policy_failed, reply.error().text)};
  // The code is tested before the data, so a refusal is reported as one even when it brings no
  // data. Code 0 without data is a proper answer too: the platform has no package for this device.
  if (reply->code != 0) {
    if (reply->message) co_return core::Error{*reply->message};
    co_return core::Error{std::string(texts::policy_failed)};
  }
  if (!reply->data) co_return core::Error{std::string(texts::no_package_for_device)};
  co_return std::move(*reply->data);
}

// The answer holds only for the moment of the call. Code that acts on it, such as delete_engine
// and check_one, asks while holding the kind lock.
bool is_engine_running(state::App& app, EngineKind kind) {
  for (const auto& instance : engine::list_instances(app)) {
    if (instance->kind == kind) return true;
  }
  return false;
}

std::optional<std::int64_t> installed_engine_build_no(state::App& app, EngineKind kind) {
  const std::string type(engine::engine_type_code(kind));
  // The record wins over the legacy field: with build 120 in the map and 90 in engineBuildNo,
  // llama gives 120. The return type is spelled out because the branches return different types.
  return app.state().config.with([&](const config::Config& c) -> std::optional<std::int64_t> {
    if (c.enginePackages) {
      if (auto it = c.enginePackages->find(type); it != c.enginePackages->end()) return it->second.buildNo;
    }
    if (kind == EngineKind::llama) return c.engineBuildNo;
    return std::nullopt;
  });
}

void record_engine_package(state::App& app, EngineKind kind, const EnginePackagePolicy& policy) {
  const std::string type(engine::engine_type_code(kind));
  app.state().config.with([&](config::Config& c) {
    // A missing map starts as an empty one; the other kinds' records are carried along.
    auto packages = c.enginePackages.value_or(std::map<std::string, config::EnginePackageRecord>{});
    packages.insert_or_assign(type, config::EnginePackageRecord{policy.version, policy.buildNo});
    c.enginePackages = std::move(packages);
    if (kind == EngineKind::llama) {
      c.engineBuildNo = policy.buildNo;
      c.engineVersion = policy.version;
    }
    // Saved under the lock, so no other change comes between this one and the file.
    config::save_config(app.folders(), c);
  });
}

void forget_engine_package(state::App& app, EngineKind kind) {
  const std::string type(engine::engine_type_code(kind));
  app.state().config.with([&](config::Config& c) {
    if (c.enginePackages) c.enginePackages->erase(type);
    // Without this, installed_engine_build_no would fall back on the legacy number and the update
    // check could bring the deleted llama back.
    if (kind == EngineKind::llama) {
      c.engineBuildNo.reset();
      c.engineVersion.reset();
    }
    config::save_config(app.folders(), c);
  });
}

void emit_download_progress(state::App& app, EngineKind kind, int percent, std::string_view stage,
                            std::optional<std::string> path) {
  nlohmann::json payload = {
      {"engineType", engine::engine_type_code(kind)}, {"percent", percent}, {"stage", stage}};
  if (path) payload["path"] = std::move(*path);
  app.emit("download-progress", payload);
}

void emit_download_error(state::App& app, EngineKind kind, std::string_view message) {
  nlohmann::json payload = {
      {"engineType", engine::engine_type_code(kind)}, {"message", message}, {"percent", -1}, {"stage", "error"}};
  app.emit("download-progress", payload);
}

}  // namespace download
