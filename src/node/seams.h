#pragma once

// Placeholders of this build in the node connection: the eviction and probe
// notices and the node recovery are not built yet. Each logs that it was
// reached and returns at once.

#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace state { class App; }

namespace node {

// "node_evicted": announce the eviction and start the recovery.
void on_node_evicted(state::App& app, const nlohmann::json& message);

// "model_probe_ack": announce the platform's probe verdict.
void on_model_probe_ack(state::App& app, const nlohmann::json& message);

// Every register_ack, first: wakes a running node recovery.
void notify_recovery_register_ack(state::App& app, bool success, std::string_view code);

}  // namespace node
