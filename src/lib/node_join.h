#pragma once

// The last steps of a model load: the external-load monitor, the self probe,
// and the platform learning about the model — on a live connection by a
// "model_status", otherwise through a WebSocket connection started here.

#include "core/runtime.h"
#include "engine/instance.h"

namespace state { class App; }

namespace lib {

// Never fails. `connected_at_start` is whether the socket was connected when
// the load began.
core::Task<void> join_node_after_load(state::App& app, engine::InstancePtr instance, bool connected_at_start);

}  // namespace lib
