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

// The launch spec of the kind's row, with the model's cached launch
// parameters for the kinds that read them; a kind run once per task has no
// resident server and ends with "{type} 任务态子进程无常驻 launch spec".
core::Result<engine::LaunchSpec> build_engine_launch_spec(state::App& app, engine::EngineKind kind,
                                                          std::string_view model_name,
                                                          const std::vector<state::ModelFileSpec>& model_files,
                                                          std::uint16_t port, std::uint32_t np);

}  // namespace lib
