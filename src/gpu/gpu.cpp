/*
 * Finds the machine's main graphics adapter, caches it in app state and renders it as JSON.
 * Detection asks nvidia-smi first, then scans the DRM cards, and ends with a CPU record; it blocks
 * on child processes, so get_gpu_info hands it to the blocking pool. NVIDIA results from either
 * source pass through a second, plain nvidia-smi run that supplies the versions and settles the
 * backend.
 */
#include "gpu/gpu.h"

#include <stdexcept>

#include <nlohmann/json.hpp>

#include "core/log.h"
#include "core/text.h"
#include "gpu/console.h"
#include "platform/platform.h"
#include "state/app.h"
#include "gpu/log.h"

namespace gpu {

namespace {


// nvidia-smi can take seconds to initialise the driver; a hung one must not
// hold detection for ever.
constexpr auto program_limit = std::chrono::seconds(20);

std::string debug_optional(const std::optional<std::string>& v) {
  return v ? "Some(" + core::debug_quoted(*v) + ")" : "None";
}

std::optional<state::GpuInfo> query_nvidia_smi() {
  auto run = run_console_program("nvidia-smi", {"--query-gpu=name,memory.total,memory.free",
                                                "--format=csv,noheader,nounits"}, program_limit);
  // Any failure to run, or a non-zero exit, returns nothing and so sends detection on to the DRM
  // scan.
  if (!run || run->exit_code != 0) return std::nullopt;
  return parse_nvidia_smi_query(decode_console_output(run->out, console_code_page));
}

}  // namespace

void enrich_nvidia_cuda(state::GpuInfo& info) {
  auto run = run_console_program("nvidia-smi", {}, program_limit);
  std::optional<std::string> text;
  // Text stays empty when the run failed, which makes apply_smi_versions clear both versions and
  // keep CudaV12.
  if (run && run->exit_code == 0) text = core::to_valid_utf8(run->out);
  apply_smi_versions(info, text);
  logger()->info("nvidia cuda enriched: cuda={} backend={}", debug_optional(info.cudaVersion),
                 state::backend_log_name(info.backend));
}

state::GpuInfo detect_gpu_blocking(const DetectionSources& sources) {
  const auto os = platform::os_name();
  if (auto info = query_nvidia_smi()) {
    enrich_nvidia_cuda(*info);
    logger()->info("{} gpu via nvidia-smi: model={} vendor={} backend={} vram_mb={} vram_available_mb={} cuda={}", os,
                   info->model, info->vendor, state::backend_log_name(info->backend), info->vramMb,
                   info->vramAvailableMb, debug_optional(info->cudaVersion));
    return *info;
  }
  if (auto candidate = scan_drm_adapters(sources)) {
    auto& info = candidate->info;
    // Reached when the query gave no adapter but the card's PCI vendor is NVIDIA. The plain run
    // may still work; if not, the card is reported without versions.
    if (info.vendor == "NVIDIA") enrich_nvidia_cuda(info);
    logger()->info("{} gpu via drm: model={} vendor={} backend={} vram_mb={} cuda={}", os, info.model, info.vendor,
                   state::backend_log_name(info.backend), info.vramMb, debug_optional(info.cudaVersion));
    return info;
  }
  logger()->warn("no GPU detected on {}, fallback to CPU", os);
  return state::GpuInfo::cpu_only();
}

core::Task<state::GpuInfo> get_gpu_info(state::App& app) {
  // The cache is not locked during detection, so callers that miss together may each run it.
  if (auto cached = app.state().gpu_info_cache.get()) co_return *cached;
  state::GpuInfo detected;
  try {
    detected = co_await app.runtime().spawn_blocking([] { return detect_gpu_blocking(); });
  } catch (const std::exception& e) {
    logger()->error("gpu detection job failed: {}", e.what());
    throw std::runtime_error("gpu detect 任务未发生 panic");
  }
  // The test and the store happen under one lock, so the first finished detection fills the cache.
  // A later caller still returns its own result.
  app.state().gpu_info_cache.with([&](std::optional<state::GpuInfo>& cache) {
    if (!cache) cache = detected;  // a record stored meanwhile stays
  });
  co_return detected;
}

nlohmann::ordered_json gpu_info_json(const state::GpuInfo& info) {
  // ordered_json keeps insertion order, so the order of these lines is the order of the output.
  nlohmann::ordered_json j;
  j["model"] = info.model;
  j["vramMb"] = info.vramMb;
  j["vramAvailableMb"] = info.vramAvailableMb;
  j["backend"] = state::backend_json_name(info.backend);
  j["vendor"] = info.vendor;
  j["cudaVersion"] = info.cudaVersion ? nlohmann::ordered_json(*info.cudaVersion) : nullptr;
  j["driverVersion"] = info.driverVersion ? nlohmann::ordered_json(*info.driverVersion) : nullptr;
  return j;
}

core::Task<nlohmann::ordered_json> detect_gpu_json(state::App& app) {
  co_return gpu_info_json(co_await get_gpu_info(app));
}

}  // namespace gpu
