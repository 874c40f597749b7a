#pragma once

// The concurrency plan of a llama instance: parallel slots of llama-server and
// the capacity of the instance's gate, from free video memory, the model's
// KV-cache size and the single-stream speed.

#include <cstdint>

#include "state/types.h"

namespace inference {

struct ConcurrencyPlan {
  std::uint32_t n_memory = 1;          // KV caches that fit the mode's memory share
  std::uint32_t n_compute_static = 1;  // streams served at the mode's target speed
  std::uint32_t np = 1;                // llama-server slots
  std::uint32_t gate = 1;              // tasks admitted at once; 1 <= gate <= np
  bool operator==(const ConcurrencyPlan&) const = default;
};

// Pure arithmetic; saturates instead of wrapping and never divides by zero.
// model_bytes is the main file plus its projector; single_stream_tok_s is the
// catalog's single-stream speed or the calibrator's per-stream estimate.
ConcurrencyPlan compute_llama_concurrency(const state::ModelLaunchParams& params, const state::ModelArch& arch,
                                          const state::GpuInfo& gpu, std::uint64_t model_bytes,
                                          std::uint64_t vram_overhead_mb, state::ConcurrencyMode mode,
                                          const state::ProfileConfig& profile, double single_stream_tok_s);

}  // namespace inference
