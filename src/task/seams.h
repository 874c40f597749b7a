#pragma once

// Placeholder of this build in the task run: the circuit breaker (restart,
// unload) is not built yet; an engine-level failure is only counted.

#include "engine/instance.h"

namespace state { class App; }

namespace task {

// Counts one engine-level failure of the instance; never waits.
void record_engine_failure(state::App& app, const engine::InstancePtr& instance);

}  // namespace task
