/*
 * Works out how many slots and how much gate capacity a llama model gets at load. The engine
 * program and the catalog seed are checked first, so a refused load never touches the model files
 * or the header cache. The file sizes, the header's architecture, the GPU record and the current
 * mode's profile then go into the concurrency plan, and the seed is passed through unchanged.
 */
#include "lib/llama_sizing.h"

#include <filesystem>
#include <string>

#include "core/fs.h"
#include "core/log.h"
#include "engine/engine_dir.h"
#include "engine/llama.h"
#include "inference/concurrency.h"
#include "model/gguf.h"
#include "state/app.h"
#include "lib/log.h"

namespace lib {

namespace fs = std::filesystem;

namespace {


// An unreadable size counts as 0, so it lowers the byte total instead of failing the load.
std::uint64_t size_or_zero(const std::string& path) { return core::file_size(path).value_or(0); }

}  // namespace

core::Result<LlamaLaunchSizing> compute_llama_launch(state::App& app, std::string_view model_name,
                                                     const std::vector<state::ModelFileSpec>& model_files,
                                                     const state::GpuInfo& gpu,
                                                     const state::ModelLaunchParams& params) {
  auto& st = app.state();
  const fs::path models_dir = st.config.with([](const config::Config& c) { return fs::path(c.modelsDir); });
  // The engine root: engineDir, or the default folder when it is unset.
  const fs::path program = engine::engine_binary_path(engine::EngineKind::llama, engine::engine_root_dir(app).dir);
  std::error_code ec;
  if (!fs::is_regular_file(program, ec)) return core::Error{"llama.cpp 引擎运行时未安装，请先在设置页安装"};

  // The value is copied out as an optional, so nothing points into the map once its lock is
  // released.
  const auto seed = st.catalog_seed.with([&](const std::map<std::string, double>& seeds) -> std::optional<double> {
    auto it = seeds.find(std::string(model_name));
    return it == seeds.end() ? std::nullopt : std::optional(it->second);
  });
  if (!seed) return core::Error{"该模型已不在平台目录中（可能已下架），请刷新模型列表"};

  const auto files = engine::select_llama_model_files(models_dir, model_files, model_name);
  // The projector is added when there is one: a 4000 MB main file with a 600 MB projector counts
  // as 4600 MB.
  const std::uint64_t model_bytes = size_or_zero(files.main) + (files.projector ? size_or_zero(*files.projector) : 0);

  const auto cfg = st.concurrency_config.get();
  // Read once, so mode, profile and target agree even if the mode is switched during the sizing.
  const bool full = st.concurrency_full.get();
  const auto mode = full ? state::ConcurrencyMode::full : state::ConcurrencyMode::idle;
  const auto& profile = full ? cfg.full : cfg.idle;
  // Used for the log line only; the plan gets params and the mode instead.
  const double target = full ? params.tFull : params.tIdle;

  // Held across the header read so two loads of one model read it once.
  auto cache = st.model_arch_cache.lock();
  state::ModelArch arch;
  if (auto it = cache.value.find(std::string(model_name)); it != cache.value.end()) {
    arch = it->second;
  } else {
    auto read = model::read_gguf_header(files.main);
    if (!read) {
      logger()->warn("GGUF parse 失败，降级 -np=1: {}", read.error().text);
      // Returns before the insert below, so the next load tries the header again; the catalog seed
      // is still handed on.
      return LlamaLaunchSizing{1, 1, *seed};
    }
    arch = *read;
    cache.value.insert_or_assign(std::string(model_name), arch);
  }
  const auto plan = inference::compute_llama_concurrency(params, arch, gpu, model_bytes, cfg.vramOverheadMb, mode,
                                                         profile, *seed);
  logger()->info(
      "llama 并发参数: -np {} gate={} (n_memory={} n_compute_static={} mode_cap={} slo={} ctx_per_request={} "
      "overhead={}MB t={})",
      plan.np, plan.gate, plan.n_memory, plan.n_compute_static, profile.modeCap, cfg.minTokensPerSecond,
      params.ctxPerRequest, cfg.vramOverheadMb, target);
  return LlamaLaunchSizing{plan.np, plan.gate, *seed};
}

}  // namespace lib
