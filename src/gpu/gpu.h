#pragma once

#include "core/runtime.h"
#include "state/types.h"

namespace state { class App; }

namespace gpu {

// Blocking: finds the machine's main adapter, or the CPU-only record.
state::GpuInfo detect_gpu_blocking();

// The cached GpuInfo, detected on the blocking pool on a miss. Never fails.
core::Task<state::GpuInfo> get_gpu_info(state::App& app);

}  // namespace gpu
