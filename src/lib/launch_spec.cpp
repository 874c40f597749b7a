#include "lib/launch_spec.h"

#include <filesystem>

#include "core/fs.h"
#include "download/engine_dir.h"
#include "engine/llama.h"
#include "platform/platform.h"
#include "state/app.h"

namespace lib {

namespace fs = std::filesystem;

core::Result<engine::LaunchSpec> build_llama_engine_launch_spec(state::App& app, std::string_view model_name,
                                                                const std::vector<state::ModelFileSpec>& model_files,
                                                                std::uint16_t port, std::uint32_t np,
                                                                const state::ModelLaunchParams& params) {
  const fs::path models_dir = app.state().config.with([](const config::Config& c) { return fs::path(c.modelsDir); });
  const fs::path program = download::engine_root_dir(app).dir / "llama" / platform::llama_server_program;
  const auto files = engine::select_llama_model_files(models_dir, model_files, model_name);
  const auto gpu = app.state().gpu_info_cache.get();

  engine::LlamaLaunchInputs in;
  in.program = core::path_text(program);
  in.main_model = files.main;
  in.projector = files.projector;
  in.decision_model = engine::is_decision_model(model_files);
  in.np = np;
  in.ctx_per_request = params.ctxPerRequest;
  in.batch_size = params.ubatchPerRequest;
  in.backend = gpu ? std::string(state::backend_query_name(gpu->backend)) : std::string();
  in.port = port;
  return engine::build_llama_launch_spec(app, in);
}

}  // namespace lib
