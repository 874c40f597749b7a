#pragma once

// The last steps of a model load, in the model's turn: the external-load
// monitor, the self probe, and the platform learning about the model — on a
// registered connection by a "model_status", otherwise through the replay of
// the register_ack of the connection the node rule starts or finds on its
// way (node/model_life.h).

#include "core/runtime.h"
#include "engine/instance.h"
#include "state/model_turn.h"

namespace state { class App; }

namespace lib {

// Never fails.
core::Task<void> join_node_after_load(state::App& app, const state::ModelTurn& turn, engine::InstancePtr instance);

}  // namespace lib
