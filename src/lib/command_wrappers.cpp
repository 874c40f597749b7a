/*
 * Checks the mode text, awaits the switch it was given and reports a llama error as the call's
 * failure.
 */
#include "lib/command_wrappers.h"

#include <optional>

#include "state/app.h"

namespace lib {

core::Task<core::Result<void>> switch_concurrency_mode_cmd(state::App& app, std::string mode,
                                                           ModeSwitchBody body) {
  std::optional<bool> full;
  if (mode == "idle") full = false;
  if (mode == "full") full = true;
  if (!full) co_return core::Error{"未知挂机模式: " + mode};
  co_await body(app, *full);
  // Read after the switch, which returns no result of its own; this status is the only sign of
  // failure.
  const auto llama = app.state().llama_status.get();
  if (llama.kind == state::LlamaStatus::Kind::error) co_return core::Error{llama.message};
  co_return core::ok();
}

}  // namespace lib
