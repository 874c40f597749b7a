#pragma once

// What the platform sends on the node WebSocket, routed by "type", and the
// node's own part of it: the register acknowledgement with the replay of the
// loaded models. Runs inside the client loop, one message at a time.

#include <cstdint>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "core/runtime.h"
#include "engine/instance.h"
#include "ws/ws.h"

namespace state { class App; }

namespace node {

// Reads one text frame with the bounded frame reader (node/frame.h) and
// routes what it reads. A frame that does not read is dropped, except a
// "task" frame, which intake answers as a frame that does not read.
core::Task<void> dispatch_ws_frame(state::App& app, std::string text);

// Routes one parsed message: "task", "task_cancel", "node_evicted" and
// "model_probe_ack" to their handlers (which return at once), "register_ack"
// here, "error" to a warning; anything else is traced at debug level.
core::Task<void> dispatch_ws_message(state::App& app, nlohmann::json message);

// The node's handlers of the WebSocket client loop: the node token for each
// attempt, register and configuration refresh on each new connection,
// dispatch_ws_frame for each frame.
ws::NodeHandlers ws_node_handlers(state::App& app);

// Starts the node WebSocket client loop with the node's handlers unless one is
// still running; true when it started one.
bool start_node_connection(state::App& app);

// The fields of a register_ack, each with its fallback: success only for a
// JSON true, texts only from strings, nodeId only from an integer within the
// signed 64-bit range.
struct RegisterAck {
  bool success = false;
  std::string code;
  std::string message = "unknown";
  std::string detail;
  std::int64_t node_id = 0;
};
RegisterAck read_register_ack(const nlohmann::json& message);

// Wakes a running recovery; a rejection emits "register-rejected"; an
// acceptance stores the node id, emits "node-id-changed", restarts the
// heartbeat, flushes the orphan reports, starts the post-register refresh
// and replays the loaded models.
core::Task<void> handle_register_ack(state::App& app, nlohmann::json message);

// Reports "loaded" for each instance that passed its self probe and is
// alive; one found dead is reported "error", taken out of the registry and
// its engine process stopped. Then republishes the llama status.
core::Task<void> replay_loaded_models(state::App& app);

// The instance's liveness: its health path answering 2xx within 2 s for the
// resident kinds, its files and program on disk for the one-shot kinds.
core::Task<bool> probe_instance_alive(state::App& app, engine::InstancePtr instance);

}  // namespace node
