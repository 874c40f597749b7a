#pragma once

// Taking one instance out of service for good.
//
//   co_await node::instance_down(app, instance, reason);
//
// Stops its engine, shuts its gate (tasks waiting there get their failure
// result), reports "error" to the platform and the page, removes exactly this
// instance from the registry and takes the node offline when none is left.
// Only the first call for an instance does anything.

#include <string>

#include "core/runtime.h"
#include "engine/instance.h"

namespace state { class App; }

namespace node {

core::Task<void> instance_down(state::App& app, engine::InstancePtr instance, std::string reason);

}  // namespace node
