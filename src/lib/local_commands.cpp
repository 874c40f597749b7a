#include "lib/local_commands.h"

#include <nlohmann/json.hpp>

#include "engine/engine.h"
#include "engine/engine_dir.h"
#include "credentials/credentials.h"
#include "core/fs.h"
#include "state/app.h"

namespace lib {

nlohmann::json get_node_status(state::App& app) {
  auto& s = app.state();
  const auto ws_status = s.ws_status.get();
  const auto llama_kind = s.llama_status.with([](const state::LlamaStatus& l) { return l.kind; });
  nlohmann::json engines = engine::loaded_engines_json(app);
  const auto node_id = s.node_id.get();
  const auto active_tasks = s.active_tasks.get();
  const auto loaded_model = s.loaded_model.get();
  const auto effective = engine::total_gate_capacity(app);
  const bool paused = s.external_load_paused.load();

  nlohmann::json status = nlohmann::json::object();
  status["active_tasks"] = active_tasks;
  status["effective_concurrency"] = effective;
  status["external_load_paused"] = paused;
  status["llama_status"] = state::to_text(llama_kind);
  status["loaded_engines"] = std::move(engines);
  const nlohmann::json checks = engine::model_checks_json(app);
  status["modelProbeStates"] = checks["modelProbeStates"];
  status["selfProbes"] = checks["selfProbes"];
  status["loaded_model"] = loaded_model ? nlohmann::json(*loaded_model) : nlohmann::json(nullptr);
  status["node_id"] = node_id ? nlohmann::json(*node_id) : nlohmann::json(nullptr);
  status["ws_status"] = state::to_text(ws_status);
  return status;
}

std::string get_concurrency_mode(state::App& app) {
  return app.state().concurrency_full.get() ? "full" : "idle";
}

std::string get_app_version(state::App&) { return std::string(state::client_version); }

config::Config get_config(state::App& app) { return app.state().config.get(); }

core::Result<void> save_config_cmd(state::App& app, std::string models_dir, std::string engine_dir) {
  // A refused folder changes nothing, in memory or in the file.
  if (!models_dir.empty()) {
    if (auto checked = config::check_folder_setting(config::models_dir_name, models_dir); !checked) return checked;
  }
  if (!engine_dir.empty()) {
    if (auto checked = config::check_folder_setting(config::engine_dir_name, engine_dir); !checked) return checked;
    // Refused now rather than at the first load, in the load's words.
    if (auto trusted = engine::check_engine_root(engine_dir); !trusted) return trusted;
  }
  // The lock is held across the write so a concurrent change waits for it.
  // Memory follows the file: a folder the file did not take would be lost at
  // the next start, with whatever was downloaded into it meanwhile.
  return app.state().config.with([&](config::Config& c) -> core::Result<void> {
    config::Config changed = c;
    if (!models_dir.empty()) changed.modelsDir = std::move(models_dir);
    if (!engine_dir.empty()) changed.engineDir = std::move(engine_dir);
    if (auto saved = config::save_config_checked(app.folders(), changed); !saved) return saved;
    c = std::move(changed);
    return core::ok();
  });
}

config::Config get_default_paths(state::App& app) {
  config::Config defaults = app.state().config.with([](const config::Config& c) {
    config::Config copy;
    copy.engineBuildNo = c.engineBuildNo;
    copy.engineVersion = c.engineVersion;
    copy.enginePackages = c.enginePackages;
    return copy;
  });
  const auto local = config::local_data_dir(app.folders());
  defaults.modelsDir = core::path_text(local / "models");
  defaults.engineDir = core::path_text(local / "bin");
  return defaults;
}

bool is_logged_in(state::App& app) { return credentials::has_jwt(app); }

}  // namespace lib
