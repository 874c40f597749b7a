/*
 * Builds the engine list and removes an engine kind. A row joins three sources: the configuration
 * for the recorded build, the disk for the program file, and the platform for the build on offer,
 * asked through package_backend and then fetch_engine_package_policy. Removal runs under the kind
 * lock and goes from the running test to the folder and last to the record. Both send their disk
 * work to the blocking pool.
 */
#include "download/statuses.h"

#include <string_view>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "config/config.h"
#include "core/fs.h"
#include "core/json.h"
#include "core/log.h"
#include "core/text.h"
#include "engine/engine_dir.h"
#include "download/packages.h"
#include "state/app.h"
#include "download/log.h"

namespace download {

namespace fs = std::filesystem;
using engine::EngineKind;

namespace {


struct InstalledPackage {
  std::optional<std::string> version;
  std::optional<std::int64_t> build_no;
};

// Both values come from one source, never a version from one and a build from the other: the map's
// record first, then for llama the legacy pair, and that only when both halves are set.
InstalledPackage installed_package(state::App& app, EngineKind kind) {
  const std::string type(engine::engine_type_code(kind));
  return app.state().config.with([&](const config::Config& c) -> InstalledPackage {
    if (c.enginePackages) {
      if (auto it = c.enginePackages->find(type); it != c.enginePackages->end()) {
        return {it->second.version, it->second.buildNo};
      }
    }
    if (kind == EngineKind::llama && c.engineVersion && c.engineBuildNo) return {c.engineVersion, c.engineBuildNo};
    return {};
  });
}

}  // namespace

core::Task<std::vector<EngineStatus>> collect_engine_statuses(state::App& app) {
  const std::string engine_dir = app.state().config.with([](const config::Config& c) { return c.engineDir; });
  // The folders are compared as text, so another spelling of the default folder counts as the
  // user's own choice.
  const bool llama_auto_managed = engine_dir.empty() || engine_dir == engine::default_engine_root_text(app);
  const fs::path root = engine::engine_root_dir(app).dir;

  std::vector<EngineStatus> rows;
  for (const EngineKind kind : engine::engine_kinds()) {
    const std::string type(engine::engine_type_code(kind));
    EngineStatus row;
    row.engineType = type;
    row.displayName = std::string(engine::engine_display_name(kind));
    const InstalledPackage package = installed_package(app, kind);
    row.version = package.version;
    row.buildNo = package.build_no;
    const fs::path exe = engine::engine_binary_path(kind, root);
    // The error_code form turns an unreadable path into false instead of an exception, so the row
    // just shows as not installed.
    auto probe = [exe] {
      std::error_code ec;
      return fs::is_regular_file(exe, ec);
    };
    row.installed = co_await app.runtime().spawn_blocking(std::move(probe));
    const std::string backend = co_await package_backend(app, kind);
    auto policy = co_await fetch_engine_package_policy(app, kind, backend);
    // A failed fetch costs this row its latest fields and nothing else; the list goes on.
    if (policy) {
      row.latestVersion = policy->version;
      row.latestBuildNo = policy->buildNo;
    }
    row.path = core::path_text(exe);
    row.autoManaged = kind == EngineKind::llama ? llama_auto_managed : true;
    row.running = is_engine_running(app, kind);
    rows.push_back(std::move(row));
  }
  co_return rows;
}

core::Task<nlohmann::ordered_json> get_engine_statuses(state::App& app) {
  auto rows = co_await collect_engine_statuses(app);
  co_return core::json::to_json(rows);
}

core::Task<core::Result<void>> delete_engine(state::App& app, std::string engine_type) {
  const auto kind = engine::engine_kind_from_type(engine_type);
  if (!kind) co_return core::Error{fmt::format(fmt::runtime(texts::unknown_engine_type), engine_type)};
  // Held to the end, so an install, upgrade or load of the kind never meets a half-removed folder.
  auto guard = co_await engine::engine_kind_lock(app, *kind).lock();
  if (is_engine_running(app, *kind)) co_return core::Error{std::string(texts::engine_running)};

  const fs::path kind_dir = engine::engine_kind_dir(engine::engine_root_dir(app).dir, *kind);
  auto remove = [kind_dir]() -> core::Result<void> {
    std::error_code ec;
    // A folder already gone counts as removed, so the record is still dropped below.
    if (!fs::exists(kind_dir, ec)) return core::ok();
    fs::remove_all(kind_dir, ec);
    if (ec) return core::Error{"删除引擎失败: " + ec.message()};
    return core::ok();
  };
  auto removed = co_await app.runtime().spawn_blocking(std::move(remove));
  // The record goes only after the folder: a failed removal returns here with the record intact.
  if (!removed) co_return removed;
  forget_engine_package(app, *kind);
  logger()->info("引擎已删除: {} ({})", engine_type, core::debug_path(kind_dir));
  co_return core::ok();
}

}  // namespace download
