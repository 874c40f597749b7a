#pragma once

// The circuit breaker's restart task; the App's engine repairs start it
// (lib/engine_repairs.h), so the task run (which counts the failures) can.

#include "core/runtime.h"
#include "engine/instance.h"

namespace state { class App; }

namespace lib {

// One trip: a hard restart for trips 1 to 3 (its failure takes the instance
// down), instance_down for the fourth. Only one runs per instance at a time;
// a trip that finds one running counts nothing.
core::Task<void> breaker_restart_task(state::App& app, engine::InstancePtr instance);

// Spawns breaker_restart_task detached.
void spawn_breaker_restart(state::App& app, engine::InstancePtr instance);

}  // namespace lib
