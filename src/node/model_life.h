#pragma once

// The one order of a model's life, and the node rule that follows it.
//
// Every operation on a loaded model takes the model's turn first
// (state::take_model_turn), so they run one after the other per model while
// different models go side by side:
//
//   load and its node join   lib/model_load, lib/node_join
//   unload, stop, logout     lib/node_commands
//   restart: mode switch     lib/mode_switch → lib/restart
//   restart: breaker         lib/breaker_restart → lib/restart
//   restart: recovery        node/recovery → the engine repairs of lib/engine_repairs
//   instance down            node/instance_down (the watchdog's, the breaker's 4th trip, a failed restart)
//
// With the turn held an operation looks again at what it works on: one
// whose instance was removed or replaced meanwhile (is_current false) stops
// there, with no engine started and no status sent. A function that wants
// its caller to hold the turn takes the state::ModelTurn as an argument.
// After each operation apply_node_rule sets the node's own state, so a join
// and an offline can never cross:
//
//   auto turn = co_await state::take_model_turn(app, instance->model_name);
//   if (!node::is_current(app, instance)) co_return;
//   …the operation…
//   node::apply_node_rule(app);

#include "engine/instance.h"
#include "state/model_turn.h"

namespace state { class App; }

namespace node {

// The instance is still the one registered under its name and not taken down.
bool is_current(state::App& app, const engine::InstancePtr& instance);

// Someone is logged in and no logout is taking the node down.
bool logged_in(state::App& app);

// What apply_node_rule did.
enum class NodeChange { none, connection_started, went_offline };

// The node rule: registered exactly while at least one model is loaded and
// someone is logged in. Starts the node connection (its register_ack
// replays every live model) or takes the node offline when the two differ;
// else nothing. Under the node lifecycle lock.
NodeChange apply_node_rule(state::App& app);

}  // namespace node
