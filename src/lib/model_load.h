#pragma once

// The load_model command: loads one model into its engine on a free local
// port, sized from the GGUF header, the GPU and the platform's parameters,
// registers it and joins the node (which starts the WebSocket when needed).

#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "core/runtime.h"
#include "engine/kind.h"
#include "state/types.h"

namespace state { class App; }

namespace lib {

namespace load_texts {
inline constexpr std::string_view no_node_token = "未登录，无 Node Token";
inline constexpr std::string_view unknown_engine_type = "未知引擎类型: {}";
inline constexpr std::string_view already_loaded = "模型已加载，请先卸载";
inline constexpr std::string_view artifacts_missing =
    "{} 工件不齐备（模型三件套/引擎二进制缺一），请先完成模型与引擎安装";
}  // namespace load_texts

// Detects the GPU on the blocking pool (its tools can block for seconds) and
// caches the record in the app state; a failed detection gives the CPU record.
core::Task<state::GpuInfo> detect_gpu(state::App& app);

// Answers once the model is registered and its node join has run (or with
// the failing step's text); the join never fails the call. A model that is
// loaded, or whose load is still running, is refused. The load and its join
// run in the model's turn (node/model_life.h); loads of other models, of
// the same engine kind too, run beside it. A load whose account logs out
// before its engine is ready drops that engine and fails as not logged in.
core::Task<core::Result<void>> load_model(state::App& app, std::string model_name,
                                          std::vector<state::ModelFileSpec> model_files, std::string engine_type);

}  // namespace lib
