#pragma once

// The engine repairs the breaker and the node recovery call
// (state::EngineRepairs), from the restarts of this module; installed once
// at setup.

namespace state { class App; }

namespace lib {

void install_engine_repairs(state::App& app);

}  // namespace lib
