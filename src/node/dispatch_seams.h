#pragma once

// Where the node connection hands over to parts of the client that other
// modules own: task intake and cancellation, eviction and probe notices, the
// node recovery, and two engine services of the register acknowledgement.
// Each handler returns at once; long work runs as a task of its own.

#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "engine/instance.h"

namespace state { class App; }

namespace node {

// "task": parse, admit and start the task.
void on_task_frame(state::App& app, const nlohmann::json& message);
// "task_cancel": mark the task as cancelled.
void on_task_cancel(state::App& app, const nlohmann::json& message);
// "node_evicted": announce the eviction and start the recovery.
void on_node_evicted(state::App& app, const nlohmann::json& message);
// "model_probe_ack": announce the platform's probe verdict.
void on_model_probe_ack(state::App& app, const nlohmann::json& message);
// Every register_ack, first: wakes a running node recovery.
void notify_recovery_register_ack(state::App& app, bool success, std::string_view code);

// Publishes the primary llama instance: loaded_model, the llama status
// (ready, or stopped without one), "llama-status-changed" and
// "model-status-changed" {reload: true}.
void sync_llama_status(state::App& app);
// Liveness of a one-shot instance (sd_cpp, crispasr): its model files in the
// models folder and its engine program under the engine root exist.
bool one_shot_artifacts_ready(state::App& app, const engine::EngineInstance& instance);

}  // namespace node
