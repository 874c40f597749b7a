#pragma once

// Where a task run hands an engine-level failure to engine health. The
// breaker fills the body (restart, unload); until then a failure is counted.

#include "engine/instance.h"

namespace state { class App; }

namespace task {

// Counts one engine-level failure of the instance; never waits.
void record_engine_failure(state::App& app, const engine::InstancePtr& instance);

}  // namespace task
