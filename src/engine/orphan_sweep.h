#pragma once

#include "core/runtime.h"

namespace state { class App; }

namespace engine {

// Ends engine processes left over from an earlier run (programs under the
// engine root, started before this client) and queues orphan reports.
core::Task<void> sweep_orphan_engines(state::App& app);

}  // namespace engine
