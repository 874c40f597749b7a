#pragma once

// The frame around every task: admission through the instance's gate,
// counting in flight, the mode, the engine-health hooks, the one task_result,
// and the slot given back only after the result is queued.

#include <chrono>
#include <string>

#include "core/runtime.h"
#include "engine/instance.h"
#include "task/message.h"
#include "task/report.h"

namespace state { class App; }

namespace task {

using ReceiptTime = std::chrono::steady_clock::time_point;

// Runs one task to its result. Waits without limit at the gate; a gate shut
// down for good answers the task as not loaded, without running it.
core::Task<void> run_task(state::App& app, engine::InstancePtr instance, TaskMessage task, ReceiptTime received);

// The answer to a task whose model has no instance (any more).
std::string model_not_loaded_text(std::string_view model);

}  // namespace task
