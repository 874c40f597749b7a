#pragma once

// What the shell reads of the engine registry: the status rows, the summed
// capacity and the exit kill.

#include <cstdint>

#include <nlohmann/json_fwd.hpp>

namespace state { class App; }

namespace lib {

// One generic (sorted-key) row per registered engine instance:
// activeTasks, effectiveConcurrency, engineType, launchConcurrency, model, port.
nlohmann::json loaded_engines_json(state::App& app);

// The sum of every registered instance's effective concurrency.
std::uint32_t total_gate_capacity(state::App& app);

// At exit: kills every engine whose process slot can be locked at once; a
// busy slot is skipped. Synchronous.
void kill_engines_at_exit(state::App& app);

}  // namespace lib
