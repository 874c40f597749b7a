#pragma once

// Sizing of a llama model at load: parallel slots, gate capacity and the
// calibrator's seed, from the GGUF header, the GPU and the mode's profile.

#include <cstdint>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "state/types.h"

namespace state { class App; }

namespace lib {

struct LlamaLaunchSizing {
  std::uint32_t np = 1;    // llama-server -np
  std::uint32_t gate = 1;  // the instance's gate capacity
  double seed = 0;         // the catalog's single-stream tokens per second
  bool operator==(const LlamaLaunchSizing&) const = default;
};

// Refuses a load without the llama engine program or without a catalog entry
// for the model. An unreadable GGUF header degrades to one slot and is not
// cached; a readable one is cached in model_arch_cache. Blocking (reads the
// header under the cache lock).
core::Result<LlamaLaunchSizing> compute_llama_launch(state::App& app, std::string_view model_name,
                                                     const std::vector<state::ModelFileSpec>& model_files,
                                                     const state::GpuInfo& gpu,
                                                     const state::ModelLaunchParams& params);

}  // namespace lib
