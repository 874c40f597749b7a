#pragma once

// The launch spec of a model being loaded into its resident engine.

#include <cstdint>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "engine/kind.h"
#include "engine/process.h"
#include "state/types.h"

namespace state { class App; }

namespace lib {

// The engine kinds that run once per task have no resident launch spec.
inline constexpr std::string_view crispasr_no_launch_spec = "crispasr_cpp 任务态子进程无常驻 launch spec";
inline constexpr std::string_view sd_cpp_no_launch_spec = "sd_cpp 任务态子进程无常驻 launch spec";

// The llama row: model files from the models folder, the cached GPU's backend
// ("" before any detection), ctxPerRequest and ubatchPerRequest of `params`
// (the model's launch parameters), and the decision flag from the file roles.
core::Result<engine::LaunchSpec> build_llama_engine_launch_spec(state::App& app, std::string_view model_name,
                                                                const std::vector<state::ModelFileSpec>& model_files,
                                                                std::uint16_t port, std::uint32_t np,
                                                                const state::ModelLaunchParams& params);

// The speech server's row: its configuration file written for the cached
// GPU's backend ("cpu" before any detection).
core::Result<engine::LaunchSpec> build_audiocpp_engine_launch_spec(state::App& app, std::string_view model_name,
                                                                   const std::vector<state::ModelFileSpec>& model_files,
                                                                   std::uint16_t port);

// The resident engine's launch spec of any kind: the llama row above with
// the model's cached launch parameters; the two kinds that run once per task
// end with their fixed texts.
core::Result<engine::LaunchSpec> build_engine_launch_spec(state::App& app, engine::EngineKind kind,
                                                          std::string_view model_name,
                                                          const std::vector<state::ModelFileSpec>& model_files,
                                                          std::uint16_t port, std::uint32_t np);

}  // namespace lib
