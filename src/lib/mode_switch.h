#pragma once

// The hang-up mode switch: idle or full, from the page or the tray.

#include "core/runtime.h"

namespace state { class App; }

namespace lib {

// Switches to full (true) or idle: stores and persists the mode, tells the
// pages and the tray ("concurrency-mode-changed"), resizes every loaded llama
// instance for it and announces it with an immediate heartbeat. Switching to
// the mode in force does nothing. Switches run one at a time, in the order
// they were asked for.
core::Task<void> switch_concurrency_mode(state::App& app, bool full);

}  // namespace lib
