#pragma once

// Taking one instance out of service for good.
//
//   co_await node::instance_down(app, instance, reason);
//   co_await node::instance_down_in_turn(app, turn, instance, reason);  // the caller holds the turn
//
// Stops its engine, shuts its gate (tasks waiting there get their failure
// result), reports "error" to the platform and the page, removes exactly this
// instance from the registry, and applies the node rule (offline when none
// is left). Only the first call for an instance does anything, and nothing
// for an instance no longer registered (node/model_life.h).

#include <string>

#include "core/runtime.h"
#include "engine/instance.h"
#include "state/model_turn.h"

namespace state { class App; }

namespace node {

// Takes the model's turn first.
core::Task<void> instance_down(state::App& app, engine::InstancePtr instance, std::string reason);

core::Task<void> instance_down_in_turn(state::App& app, const state::ModelTurn& turn, engine::InstancePtr instance,
                                       std::string reason);

}  // namespace node
