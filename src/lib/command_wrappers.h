#pragma once

// Thin async wrappers whose bodies belong to other modules; the body is
// passed in so the wrapper's own rules stand on their own.

#include <functional>
#include <string>

#include "core/result.h"
#include "core/runtime.h"

namespace state { class App; }

namespace lib {

// The mode switch itself: switches to full (true) or idle (false).
using ModeSwitchBody = std::function<core::Task<void>(state::App&, bool full)>;

// switch_concurrency_mode_cmd: "idle" or "full" exactly, else
// "未知挂机模式: {mode}" with the mode unchanged and nothing switched. After
// the switch, a llama status error(message) fails the call with that message.
core::Task<core::Result<void>> switch_concurrency_mode_cmd(state::App& app, std::string mode,
                                                           ModeSwitchBody body);

}  // namespace lib
