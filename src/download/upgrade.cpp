/*
 * Brings an engine kind to the build the platform names. Three ways lead to upgrade_engine_locked:
 * upgrade_engine, update_engine and the check over the kinds, and each takes the kind lock first.
 * From there the path is root folder, policy, scratch folder, download and unpacking, swap with
 * self test, record, event. The old folder gives way only at the swap, so a failed download or
 * unpacking leaves the installed engine where it is.
 */
#include "download/upgrade.h"


#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "config/config.h"
#include "core/fs.h"
#include "core/log.h"
#include "engine/engine_dir.h"
#include "download/failure_texts.h"
#include "download/install.h"
#include "download/package_files.h"
#include "download/packages.h"
#include "state/app.h"
#include "download/log.h"

namespace download {

namespace fs = std::filesystem;
using engine::EngineKind;

namespace {


// Package phase: every file downloaded without progress and unpacked into
// the scratch folder, its archive deleted.
core::Task<core::Result<void>> unpack_packages(state::App& app, EngineKind kind, const EnginePackagePolicy& policy,
                                               fs::path scratch, fs::path root) {
  // The first failure ends the loop; what earlier files unpacked stays in the scratch folder until
  // upgrade_engine_locked clears it.
  for (const EnginePackageFile& file : policy.packages) {
    auto archive = co_await fetch_package_file(app, kind, file, scratch, root, 0, 0);
    if (!archive) co_return std::move(archive).error();
    auto unpack = [kind, path = *archive, name = file.fileName, scratch] {
      return unpack_into_stage(kind, path, name, scratch);
    };
    auto unpacked = co_await app.runtime().spawn_blocking(std::move(unpack));
    if (!unpacked) co_return std::move(unpacked).error();
  }
  co_return core::ok();
}

// Package, check and replacement phases for a policy with files: the new
// folder replaces the old one only after its program passed the self test.
core::Task<core::Result<void>> install_policy(state::App& app, EngineKind kind, EnginePackagePolicy policy,
                                              fs::path root, fs::path scratch) {
  // An earlier try may have left files here, and unpacking over them would mix two builds in the
  // folder that is swapped in. The kind folder is passed along so that an engine set aside by a
  // cut swap is put back before the wipe.
  auto reset = [scratch, kind_dir = engine::engine_kind_dir(root, kind)] {
    return reset_scratch_dir(scratch, kind_dir);
  };
  auto scratch_made = co_await app.runtime().spawn_blocking(std::move(reset));
  if (!scratch_made) co_return told_file_failure(scratch_made.error());
  auto unpacked = co_await unpack_packages(app, kind, policy, scratch, root);
  if (!unpacked) co_return std::move(unpacked).error();

  const fs::path kind_dir = engine::engine_kind_dir(root, kind);
  // As the install does: a llama folder keeps what its package did not bring.
  const bool keep_others = kind == EngineKind::llama;
  auto exe = co_await swap_in_tested(app, kind, scratch, kind_dir, policy.exeName, texts::upgrade_self_test_failed,
                                     keep_others);
  if (!exe) co_return std::move(exe).error();
  // Written only after the swap succeeded: a failed upgrade keeps the old build number, so the
  // next check still sees a difference and tries again.
  record_engine_package(app, kind, policy);
  const std::string type(engine::engine_type_code(kind));
  logger()->info("引擎 {} 已升级到 {} (build_no={})", type, policy.version, policy.buildNo);
  nlohmann::json payload = {{"buildNo", policy.buildNo}, {"engineType", type}, {"version", policy.version}};
  app.emit("engine-upgraded", payload);
  co_return core::ok();
}

// The caller must already hold the kind lock; it is not taken here.
core::Task<core::Result<void>> upgrade_engine_locked(state::App& app, EngineKind kind) {
  const fs::path root = engine::engine_root_dir(app).dir;
  auto make_root = [root] { return core::create_dirs(root); };
  auto root_made = co_await app.runtime().spawn_blocking(std::move(make_root));
  if (!root_made) co_return told_file_failure(root_made.error());
  const std::string backend = co_await package_backend(app, kind);
  auto policy = co_await fetch_engine_package_policy(app, kind, backend);
  if (!policy) co_return std::move(policy).error();
  // An empty list ends before the scratch folder is touched: no record is written and no event
  // goes out.
  if (policy->packages.empty()) co_return core::ok();
  const fs::path scratch = engine::extract_tmp_dir(root, kind);
  auto installed = co_await install_policy(app, kind, std::move(*policy), root, scratch);
  // Whatever happened, nothing unpacked is left to fill the disk.
  auto clear = [scratch, kind_dir = engine::engine_kind_dir(root, kind)] { clear_scratch_dir(scratch, kind_dir); };
  co_await app.runtime().spawn_blocking(std::move(clear));
  co_return installed;
}

// The check's own test: engineDir exactly the default root's text.
bool root_is_auto_managed(state::App& app) {
  const std::string dir = app.state().config.with([](const config::Config& c) { return c.engineDir; });
  return dir == engine::default_engine_root_text(app);
}

core::Task<void> check_one(state::App& app, EngineKind kind) {
  const std::string type(engine::engine_type_code(kind));
  const auto installed = installed_engine_build_no(app, kind);
  // Without a remembered build the kind is passed over: the check renews engines, it does not add
  // them.
  if (!installed) co_return;
  const std::string backend = co_await package_backend(app, kind);
  auto policy = co_await fetch_engine_package_policy(app, kind, backend);
  if (!policy) {
    logger()->info("引擎 {} 升级检查跳过: {}", type, policy.error().text);
    co_return;
  }
  // A lower number counts as a difference too: with 120 installed and 115 named by the platform,
  // the upgrade goes to 115.
  if (policy->packages.empty() || policy->buildNo == *installed) co_return;

  // Held from the running test to the end of the upgrade, so no load of the
  // kind starts in between.
  auto guard = co_await engine::engine_kind_lock(app, kind).lock();
  if (is_engine_running(app, kind)) {
    logger()->info("引擎 {} 运行中，升级延后到节点停止后 ({} → {})", type, *installed, policy->version);
    // The flag marks that an upgrade is still owed; this kind keeps its build for now.
    app.state().engine_upgrade_deferred.store(true);
    co_return;
  }
  logger()->info("引擎 {} 自动升级: {} → build_no={} ({})", type, *installed, policy->buildNo, policy->version);
  // The policy is fetched again inside, so the build installed can differ from the one in the log
  // line above. A failure ends here as a warning, and the check goes on to the next kind.
  auto upgraded = co_await upgrade_engine_locked(app, kind);
  if (!upgraded) logger()->warn("引擎 {} 自动升级失败（下次启动重试）: {}", type, upgraded.error().text);
}

}  // namespace

// Makes no running test, unlike update_engine; that question is left to the caller.
core::Task<core::Result<void>> upgrade_engine(state::App& app, EngineKind kind) {
  auto guard = co_await engine::engine_kind_lock(app, kind).lock();
  co_return co_await upgrade_engine_locked(app, kind);
}

core::Task<void> check_engine_updates(state::App& app) {
  const bool auto_managed = root_is_auto_managed(app);
  for (EngineKind kind : engine::engine_kinds()) {
    // The user's choice of folder holds back llama alone; the other kinds are checked in either
    // case.
    if (kind == EngineKind::llama && !auto_managed) {
      logger()->info("引擎目录为用户自选，跳过 llama 自动升级");
      continue;
    }
    co_await check_one(app, kind);
  }
}

core::Task<core::Result<void>> update_engine(state::App& app, std::string engine_type) {
  const auto kind = engine::engine_kind_from_type(engine_type);
  if (!kind) co_return core::Error{fmt::format(fmt::runtime(texts::unknown_engine_type), engine_type)};
  auto guard = co_await engine::engine_kind_lock(app, *kind).lock();
  // Tested under the lock, so a load of the kind cannot slip in between the answer and the swap.
  if (is_engine_running(app, *kind)) co_return core::Error{std::string(texts::engine_running)};
  co_return co_await upgrade_engine_locked(app, *kind);
}

core::Task<void> check_engine_update(state::App& app) { co_await check_engine_updates(app); }

}  // namespace download
