#pragma once

// The platform's notices about the node as a whole, which need no answer on
// the socket: an eviction (told to the user, then the recovery starts) and
// the verdict of the platform's own probe of a loaded model (only told).

#include <string>

#include <nlohmann/json_fwd.hpp>

namespace state { class App; }

namespace node {

// A field that is missing or not a JSON string takes its fallback.
struct EvictionNotice {
  std::string message = "unknown";
  std::string code;
  std::string detail;
};
EvictionNotice read_eviction_notice(const nlohmann::json& message);

// The same for the texts; passed only from a JSON true.
struct ProbeAck {
  std::string model;
  bool passed = false;
  std::string message;
  std::string code;
  std::string detail;
};
ProbeAck read_probe_ack(const nlohmann::json& message);

// "node_evicted": logs, emits "node-evicted" {code, detail, message} and
// starts the recovery with the code (also an empty one). Returns at once.
void handle_node_evicted(state::App& app, const nlohmann::json& message);

// "model_probe_ack": logs, keeps the answer with the model's instance when it
// is loaded, and emits "model-probe-ack" {code, detail, message, model,
// passed}. A failed verdict changes nothing else in the node.
void handle_model_probe_ack(state::App& app, const nlohmann::json& message);

}  // namespace node
