#pragma once

// The circuit breaker's restart task, and its installation in the App so
// the task run (which counts the failures) can start it.

#include "core/runtime.h"
#include "engine/instance.h"

namespace state { class App; }

namespace lib {

// One trip: a hard restart for trips 1 to 3 (its failure takes the instance
// down), instance_down for the fourth. Only one runs per instance at a time;
// a trip that finds one running counts nothing.
core::Task<void> breaker_restart_task(state::App& app, engine::InstancePtr instance);

// Makes App::start_breaker_restart spawn breaker_restart_task detached.
void install_engine_health_actions(state::App& app);

}  // namespace lib
