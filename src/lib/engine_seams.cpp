/*
 * Forwards the shell's reads and its exit kill to the engine registry, and flattens the registered
 * instances into JSON rows.
 */
#include "lib/engine_seams.h"

#include <nlohmann/json.hpp>

#include "engine/engine.h"

namespace lib {

// Each atomic is loaded on its own, so a row can mix values from either side of a concurrent
// change.
nlohmann::json loaded_engines_json(state::App& app) {
  auto rows = nlohmann::json::array();
  for (const auto& instance : engine::list_instances(app)) {
    rows.push_back({{"activeTasks", instance->active_tasks.load()},
                    {"effectiveConcurrency", instance->effective_concurrency.load()},
                    {"engineType", engine::engine_type_code(instance->kind)},
                    {"launchConcurrency", instance->np},
                    {"model", instance->model_name},
                    {"port", instance->port}});
  }
  // With no instance registered this is an empty array, not null.
  return rows;
}

std::uint32_t total_gate_capacity(state::App& app) { return engine::total_gate_capacity(app); }

void kill_engines_at_exit(state::App& app) { engine::kill_all_engines_at_exit(app); }

}  // namespace lib
