#pragma once

// Taking the node off the platform, and the drain that precedes taking an
// engine out of service.
//
//   node::set_node_offline(app);           // deregister, drop the connection, reset the node state
//   node::offline_if_registry_empty(app);  // the same once the last instance has left the registry
//   co_await node::drain_instance(app, instance);
//
// Going offline leaves the engines, the registry and the credentials alone;
// the heartbeat and the external-load monitor end by themselves once the
// node id is gone or nothing is loaded.

#include <chrono>
#include <cstdint>
#include <functional>

#include "core/runtime.h"
#include "engine/instance.h"

namespace state { class App; }

namespace node {

// Queues deregister (which forgets the node id), marks the stop as the
// user's, drops the outbound queue's sender (the writer still sends what is
// queued), aborts the client loop and a running recovery, announces
// "ws-status-changed" disconnected, "node-id-changed" {"node_id": null} and
// finally "llama-status-changed" stopped, and starts an engine upgrade that
// was deferred while engines ran. Synchronous; never fails.
void set_node_offline(state::App& app);

// Ends a running recovery loop, if any, so it registers nothing again.
void abort_recovery(state::App& app);

// Under the node lifecycle lock: set_node_offline when no instance is
// registered, else nothing.
void offline_if_registry_empty(state::App& app);

// One immediate heartbeat (draining while a gate is closed), then waits until
// the instance has no task in flight, at most drain_limit(app).
core::Task<void> drain_instance(state::App& app, engine::InstancePtr instance);

// The platform's inference time limit plus 25 s, or 145 s while none is
// known; scaled.
std::chrono::milliseconds drain_limit(state::App& app);

// Looks at `in_flight` at once and then every 500 ms (scaled) until it reads
// 0 or `limit` has passed. Tasks still running then are left alone.
core::Task<void> wait_for_idle(std::function<std::uint32_t()> in_flight, std::chrono::milliseconds limit);

}  // namespace node
