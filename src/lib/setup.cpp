#include "lib/setup.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "credentials/credentials.h"
#include "config/config.h"
#include "core/fs.h"
#include "core/log.h"
#include "core/text.h"
#include "download/download.h"
#include "engine/engine.h"
#include "gpu/gpu.h"
#include "lib/engine_repairs.h"
#include "node/messages.h"
#include "platform/platform.h"
#include "state/app.h"
#include "lib/log.h"

namespace lib {

namespace fs = std::filesystem;

namespace {


constexpr std::size_t app_log_max_bytes = 2 * 1024 * 1024;
constexpr std::size_t app_log_kept_files = 3;

void apply_mode_flag(state::App& app, const config::Config& c) {
  if (c.concurrencyMode == "idle") app.state().concurrency_full.set(false);
  if (c.concurrencyMode == "full") app.state().concurrency_full.set(true);
}

// Older files name the llama runtime only through engineVersion and
// engineBuildNo; the record is added in memory, the file keeps its content.
void adopt_legacy_package_record(config::Config& c) {
  if (c.enginePackages) return;
  c.enginePackages.emplace();
  if (c.engineBuildNo) {
    (*c.enginePackages)["llama_cpp"] = config::EnginePackageRecord{c.engineVersion.value_or(""), *c.engineBuildNo};
  }
}

void write_banner(state::App& app, const config::Config& c) {
  std::string version = "无记录";
  std::string build = "-";
  if (c.enginePackages) {
    if (auto it = c.enginePackages->find("llama_cpp"); it != c.enginePackages->end()) {
      version = it->second.version;
      build = std::to_string(it->second.buildNo);
    }
  }
  logger()->info("客户端启动 v{} | {} {} | 引擎 {} (build {}) | 模型目录 {} | 登录态恢复: {}",
                 state::client_version, platform::os_name(), platform::arch_name(), version, build, c.modelsDir,
                 credentials::has_jwt(app) ? "已恢复" : "无凭据");
  logger()->info("平台连接地址: ws={}, http={}", app.settings().ws_url, app.settings().api_base);
}

// A process killed mid-write leaves the temporary file of its atomic write
// behind; nothing else would ever remove it. Only at start: no write of ours
// runs yet, and the single instance keeps other starts out.
void remove_stale_temp_files(state::App& app, const config::Config& c) {
  const fs::path folders[] = {app.folders().roaming, app.folders().local, fs::path(c.modelsDir), fs::path(c.engineDir)};
  for (const auto& dir : folders) {
    if (dir.empty()) continue;
    for (const auto& name : core::remove_stale_temp_files(dir)) {
      logger()->info("removed a stale temporary file: {}", core::debug_path(dir / name));
    }
  }
}

}  // namespace

core::Task<void> log_startup_gpu(state::App& app) {
  auto info = co_await gpu::get_gpu_info(app);
  logger()->info("启动 GPU 检测: {} total={}MB backend={}", info.model, info.vramMb,
                 state::backend_log_name(info.backend));
}

core::Result<void> open_app_log(const state::App& app) {
  // The client's folders and its log are the owner's alone: they name
  // tasks, models, paths and download addresses. The local folder is made
  // so but left as it is found: it holds the default models folder, which
  // its owner may share on purpose.
  (void)core::create_private_dirs(app.folders().roaming);
  if (std::error_code ec; !fs::exists(app.folders().local, ec) && !ec) {
    (void)core::create_private_dirs(app.folders().local);
  }
  const fs::path logs = app.folders().roaming / "logs";
  (void)core::create_private_dirs(logs);
  std::string log_error;
  if (!core::open_file_log(logs, "Velmorastic.log", app_log_max_bytes, app_log_kept_files, &log_error)) {
    return core::Error{"log: " + log_error};
  }
  return core::ok();
}

core::Result<void> setup_app(state::App& app, const ShellSteps& shell) {
  if (shell.register_updater) {
    if (auto r = shell.register_updater(); !r) return r;
  }

  if (auto r = open_app_log(app); !r) return r;
  const fs::path logs = app.folders().roaming / "logs";
  engine::rotate_engine_log(logs / "llama-server.log");

  if (shell.register_deep_link_scheme) shell.register_deep_link_scheme();

  node::install_node_reports(app);
  install_engine_repairs(app);
  credentials::restore_login(app);

  config::Config c = config::load_config(app.folders());
  remove_stale_temp_files(app, c);
  apply_mode_flag(app, c);
  adopt_legacy_package_record(c);
  app.state().config.set(c);
  // Before the orphan sweep and any load: a cut engine swap is undone first.
  download::restore_cut_engine_swaps(app);

  write_banner(app, c);

  app.spawn(engine::sweep_orphan_engines(app), "orphan sweep");
  app.spawn(log_startup_gpu(app), "startup gpu");

  std::error_code ec;
  fs::remove(app.folders().roaming / "gpu_bandwidth.json", ec);

  if (shell.build_tray) {
    if (auto r = shell.build_tray(); !r) return r;
  }
  if (shell.attach_main_window) shell.attach_main_window();
  return core::ok();
}

}  // namespace lib
