#pragma once

// Relaunching one loaded llama instance while the node stays registered: the
// launch values it would get now, a soft restart with given values, and the
// hard restart after a breaker trip or an eviction. The drain they use is
// node::drain_instance (node/offline.h).
//
//   auto context = co_await lib::build_mode_restart_context(app, state::ConcurrencyMode::full, instance);
//   if (context) co_await lib::restart_instance(app, instance, std::move(*context));
//   auto restarted = co_await lib::hard_restart_instance(app, instance);
//
// Every restart keeps the instance and its port and records the slot count np
// the engine now runs; the engine process gets a new generation, so the old
// watchdog ends.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "core/runtime.h"
#include "engine/instance.h"
#include "state/model_turn.h"
#include "state/types.h"

namespace state { class App; }

namespace lib {

// The launch values of one llama instance.
struct RestartContext {
  std::string model;
  std::string server_path;                    // llama-server in the llama folder of the engine root
  std::string model_path;                     // the file of role main
  std::string backend;                        // "cuda", "metal", "vulkan" or "cpu"
  std::optional<std::string> projector_path;  // the file of role projector, when there is one
  std::uint32_t np = 1;                       // llama-server slots
  std::uint32_t gate = 1;                     // the new gate capacity
  std::uint32_t ctx_per_request = 0;
  std::int32_t ubatch_per_request = -1;
};

inline constexpr std::string_view no_restart_context_text = "无法构造重启上下文（架构缓存缺失）: model={}";

// The values for `mode`, from the cached GGUF architecture, a fresh GPU
// detection (on the blocking pool; it replaces gpu_info_cache), the model's
// launch parameters and the mode's profile. None without a cached architecture.
core::Task<std::optional<RestartContext>> build_mode_restart_context(state::App& app, state::ConcurrencyMode mode,
                                                                     engine::InstancePtr instance);

// The same for the primary llama instance; none (with a warning when the
// architecture is not cached) when there is no such instance.
core::Task<std::optional<RestartContext>> build_restart_context(state::App& app, state::ConcurrencyMode mode);

// In the model's turn (node/model_life.h): an instance removed or replaced
// meanwhile is left alone. Closes the gate, drains, relaunches the engine
// with `context` under the process slot's lock, sets the gate and reopens it
// (unless intake is paused for external load: the resume opens it then), and
// starts a new watchdog. A failure is logged and ends in node::instance_down.
core::Task<void> restart_instance(state::App& app, engine::InstancePtr instance, RestartContext context);
// The same when the caller holds the turn.
core::Task<void> restart_instance_in_turn(state::App& app, const state::ModelTurn& turn, engine::InstancePtr instance,
                                          RestartContext context);

// The caller holds the model's turn. Closes the gate, drains, stops the
// engine, builds the context of the current mode and starts the engine
// again; then as restart_instance, plus the self-probe flag cleared,
// "loaded" reported and a heartbeat. On failure the gate stays closed and
// the engine stopped, and the text goes to the caller; an instance removed
// or replaced meanwhile fails with nothing done.
core::Task<core::Result<void>> hard_restart_instance(state::App& app, const state::ModelTurn& turn,
                                                     engine::InstancePtr instance);

}  // namespace lib
