#include "engine/engine_dir.h"

#include "config/config.h"
#include "core/fs.h"
#include "core/log.h"
#include "engine/instance.h"
#include "engine/kind_engines.h"
#include "state/app.h"

namespace engine {

namespace fs = std::filesystem;

EngineRoot engine_root_dir(state::App& app) {
  auto dir = app.state().config.with([](const config::Config& c) { return c.engineDir; });
  if (!dir.empty()) return {fs::path(dir), true};
  return {config::local_data_dir(app.folders()) / "bin", false};
}

std::string default_engine_root_text(const state::App& app) {
  return core::path_text(config::local_data_dir(app.folders()) / "bin");
}

fs::path engine_binary_path(EngineKind kind, const fs::path& root) {
  return engine_kind_dir(root, kind) / std::string(engine_program(kind));
}

fs::path extract_tmp_dir(const fs::path& root, EngineKind kind) {
  return root / ("_extract_tmp_" + std::string(engine_type_code(kind)));
}

core::AsyncSharedMutex& engine_kind_lock(state::App& app, EngineKind kind) {
  return app.state().engine_kind_locks.at(static_cast<std::size_t>(kind));
}

bool one_shot_artifacts_ready(state::App& app, const EngineInstance& instance) {
  if (const ArtifactsReady ready = kind_engines(instance.kind).artifacts_ready) return ready(app, instance);
  std::error_code ec;
  const fs::path models_dir = app.state().config.get().modelsDir;
  if (models_dir.empty() && !instance.files.empty()) return false;
  for (const auto& file : instance.files) {
    auto path = core::join_file_name(models_dir, file.filename);
    if (!path || !fs::exists(*path, ec)) return false;
  }
  return fs::exists(engine_binary_path(instance.kind, engine_root_dir(app).dir), ec);
}

}  // namespace engine
