#pragma once

// The node's own messages to the platform: register, heartbeat, deregister,
// model_status, client_error_report and client_report. Each builder reads
// AppState and the engine registry, builds one generic JSON map (keys go out
// sorted, non-finite numbers as null) and hands its compact text to
// ws::ws_send. None waits on the network or reports a send failure.
//
// Heartbeat, deregister, model_status and client_error_report belong to a
// registered node: without a node id they return at once, silently.

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace state { class App; }

namespace node {

// Everything register carries, from the state as it is now.
nlohmann::json build_register_payload(state::App& app);
// Queues register and remembers the machine id it carried. Ignores the node id.
void send_register(state::App& app);

// {concurrencyMode, draining, maxConcurrency, models, nodeId, type}; the
// periodic heartbeat adds "metrics".
nlohmann::json build_heartbeat_payload(state::App& app, std::int64_t node_id, std::uint32_t max_concurrency);
// One heartbeat at once, without metrics and without a concurrency adjustment.
void send_heartbeat_now(state::App& app);

// Sends deregister, then forgets the node id.
void send_deregister(state::App& app);

// "loaded" also carries the model's engineCtxPerSlot.
void send_model_status(state::App& app, std::string_view model, std::string_view status);

void send_client_error_report(state::App& app, std::string_view error_type, std::string_view message);

// Always queued; "nodeId" is null without a node id.
void send_client_report(state::App& app, std::string_view kind, nlohmann::json payload);

// Installs the two reports above as the App's node reports.
void install_node_reports(state::App& app);

// Sends every queued orphan-engine report as client_error_report "orphan_reclaimed".
void flush_orphan_reports(state::App& app);

// True when any registered instance's admission gate is closed.
bool any_gate_closed(state::App& app);
// Model name to effective concurrency of every registered instance.
nlohmann::json models_concurrency(state::App& app);

inline constexpr std::string_view deregister_reason = "客户端正常退出";

}  // namespace node
