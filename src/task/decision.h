#pragma once

// The decision mode: checks the question map, looks at the cancellation mark,
// sets the engine's time limit and maps the answers onto the outcome.

#include <cstdint>

#include "core/runtime.h"
#include "engine/instance.h"
#include "task/message.h"
#include "task/report.h"

namespace state { class App; }

namespace task {

// inferenceTimeoutSec + 30 when it is set (1 or more), else 330.
std::uint64_t decision_timeout_secs(std::int32_t inference_timeout_sec);

core::Task<TaskOutcome> run_decision_task(state::App& app, engine::InstancePtr instance, const DecisionTask& task);

}  // namespace task
