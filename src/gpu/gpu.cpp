#include "gpu/gpu.h"

#include "state/app.h"

namespace gpu {

state::GpuInfo detect_gpu_blocking() { return state::GpuInfo::cpu_only(); }

core::Task<state::GpuInfo> get_gpu_info(state::App& app) {
  if (auto cached = app.state().gpu_info_cache.get()) co_return *cached;
  auto detected = co_await app.runtime().spawn_blocking([] { return detect_gpu_blocking(); });
  app.state().gpu_info_cache.set(detected);
  co_return detected;
}

}  // namespace gpu
