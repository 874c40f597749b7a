#pragma once

// The synchronous node-status and local-settings commands. Each reads or
// replaces AppState fields one lock at a time and never waits on the runtime.

#include <string>

#include <nlohmann/json_fwd.hpp>

#include "config/config.h"
#include "config/config_json.h"  // the JSON form of the Config answers

namespace state { class App; }

namespace lib {

// The node status snapshot polled by the home page: a generic (sorted-key)
// object; not atomic across fields. Never fails; no I/O.
nlohmann::json get_node_status(state::App& app);

// "full" while the full-mode flag is set, else "idle".
std::string get_concurrency_mode(state::App& app);

// The client version build constant.
std::string get_app_version(state::App& app);

// A copy of the current configuration.
config::Config get_config(state::App& app);

// Non-empty values replace modelsDir, then engineDir; config.json is
// rewritten under the configuration lock even when nothing changed. A folder
// that config::check_folder_setting refuses is answered and changes nothing.
// A write failure is answered with the system's cause and changes nothing in
// memory either.
core::Result<void> save_config_cmd(state::App& app, std::string models_dir, std::string engine_dir);

// The default folders (local data folder + "models" / "bin") with the stored
// package fields; stores nothing.
config::Config get_default_paths(state::App& app);

// Whether the access-token slot holds a value; not validated.
bool is_logged_in(state::App& app);

}  // namespace lib
