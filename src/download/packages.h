#pragma once

// The platform's engine package policy, the records of installed packages in
// config.json, and the progress events of an install.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_record.h"
#include "core/result.h"
#include "core/runtime.h"
#include "engine/kind.h"

namespace state { class App; }

namespace download {

// One downloadable file of a package.
struct EnginePackageFile {
  std::string fileName;
  std::string downloadUrl;
  std::optional<std::string> sha256;  // hex digest of the whole file, when the platform gives one

  static constexpr auto json_record() {
    using namespace core::json;
    return record("EnginePackageFile", field("fileName", &EnginePackageFile::fileName),
                  field("downloadUrl", &EnginePackageFile::downloadUrl), field("sha256", &EnginePackageFile::sha256));
  }
};

// The package build the platform names for one kind on this machine.
struct EnginePackagePolicy {
  std::string version;
  std::int64_t buildNo = 0;
  std::string exeName;  // relative to the kind folder
  std::vector<EnginePackageFile> packages;

  static constexpr auto json_record() {
    using namespace core::json;
    return record("EnginePackagePolicy", field("version", &EnginePackagePolicy::version),
                  field("buildNo", &EnginePackagePolicy::buildNo), field("exeName", &EnginePackagePolicy::exeName),
                  field("packages", &EnginePackagePolicy::packages));
  }
};

namespace texts {
inline constexpr std::string_view unknown_engine_type = "未知引擎类型: {}";
inline constexpr std::string_view engine_running = "该引擎有模型正在运行，请先卸载对应模型";
inline constexpr std::string_view policy_failed = "获取引擎包策略失败";
inline constexpr std::string_view no_package_for_device = "当前设备无预置的推理引擎包，请在设置中手动安装";
}  // namespace texts

// "any" for rapidocr (no GPU detection); otherwise the query name of the
// detected GPU backend (metal, cuda, vulkan, cpu).
core::Task<std::string> package_backend(state::App& app, engine::EngineKind kind);

// Asks the platform afresh (authorised GET, 15 s) for the kind's policy on
// this operating system, architecture and backend. Never cached, no log line.
// Errors: "获取引擎包策略失败: {}" (request failed), the envelope's message,
// "获取引擎包策略失败" (non-zero code without one), "当前设备无预置的推理引擎包，请在设置中手动安装" (no data).
core::Task<core::Result<EnginePackagePolicy>> fetch_engine_package_policy(state::App& app, engine::EngineKind kind,
                                                                           std::string backend);

// True while a model of the kind is registered, whatever its process does.
bool is_engine_running(state::App& app, engine::EngineKind kind);

// The remembered build of the kind: its record, else for llama the legacy engineBuildNo.
std::optional<std::int64_t> installed_engine_build_no(state::App& app, engine::EngineKind kind);

// Records the package (and for llama the legacy fields) and saves config.json,
// all under the configuration lock. Reports nothing.
void record_engine_package(state::App& app, engine::EngineKind kind, const EnginePackagePolicy& policy);
// Drops the kind's record (for llama also the legacy fields) and saves config.json.
void forget_engine_package(state::App& app, engine::EngineKind kind);

// "download-progress" {engineType, path?, percent, stage}.
void emit_download_progress(state::App& app, engine::EngineKind kind, int percent, std::string_view stage,
                            std::optional<std::string> path = std::nullopt);
// "download-progress" {engineType, message, percent: -1, stage: "error"}.
void emit_download_error(state::App& app, engine::EngineKind kind, std::string_view message);

}  // namespace download
