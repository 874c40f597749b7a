#include "lib/launch_spec.h"

#include <filesystem>

#include "core/fs.h"
#include "engine/engine_dir.h"
#include "earnings/launch_params.h"
#include "engine/audiocpp.h"
#include "engine/llama.h"
#include "engine/rapidocr.h"
#include "state/app.h"

namespace lib {

namespace fs = std::filesystem;

core::Result<engine::LaunchSpec> build_llama_engine_launch_spec(state::App& app, std::string_view model_name,
                                                                const std::vector<state::ModelFileSpec>& model_files,
                                                                std::uint16_t port, std::uint32_t np,
                                                                const state::ModelLaunchParams& params) {
  const fs::path models_dir = app.state().config.with([](const config::Config& c) { return fs::path(c.modelsDir); });
  const fs::path program = engine::engine_binary_path(engine::EngineKind::llama, engine::engine_root_dir(app).dir);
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
  // A new key for every start: a page in the owner's browser must not reach the engine.
  auto key = engine::new_llama_access_key();
  if (!key) return std::move(key).error();
  in.access_key = std::move(*key);
  return engine::build_llama_launch_spec(app, in);
}

core::Result<engine::LaunchSpec> build_audiocpp_engine_launch_spec(state::App& app, std::string_view model_name,
                                                                   const std::vector<state::ModelFileSpec>& model_files,
                                                                   std::uint16_t port) {
  const fs::path models_dir = app.state().config.with([](const config::Config& c) { return fs::path(c.modelsDir); });
  const auto gpu = app.state().gpu_info_cache.get();
  const std::string backend = gpu ? std::string(state::backend_query_name(gpu->backend)) : std::string("cpu");
  return engine::build_audiocpp_launch_spec(app, engine::engine_root_dir(app).dir, models_dir, model_files, model_name,
                                            port, backend);
}

core::Result<engine::LaunchSpec> build_engine_launch_spec(state::App& app, engine::EngineKind kind,
                                                          std::string_view model_name,
                                                          const std::vector<state::ModelFileSpec>& model_files,
                                                          std::uint16_t port, std::uint32_t np) {
  using engine::EngineKind;
  switch (kind) {
    case EngineKind::llama:
      return build_llama_engine_launch_spec(app, model_name, model_files, port, np,
                                            earnings::get_model_launch_params(app, model_name));
    case EngineKind::rapidocr:
      return engine::build_rapidocr_launch_spec(app, engine::engine_root_dir(app).dir, port,
                                                earnings::get_model_launch_params(app, model_name).rapidocrWorkers);
    case EngineKind::crispasr: return core::Error{std::string(crispasr_no_launch_spec)};
    case EngineKind::sd_cpp: return core::Error{std::string(sd_cpp_no_launch_spec)};
    case EngineKind::audiocpp: return build_audiocpp_engine_launch_spec(app, model_name, model_files, port);
  }
  return core::Error{std::string(engine::engine_type_code(kind)) + " 引擎启动规格未接入"};
}

}  // namespace lib
