/*
 * Hands the App its engine repairs as function objects that lead to the restart code. A primary
 * restart has two stages: the context is built first, with no model turn passed in, and the
 * returned run function later restarts one instance within the turn its caller holds.
 */
#include "lib/engine_repairs.h"

#include "lib/breaker_restart.h"
#include "lib/restart.h"
#include "state/app.h"

namespace lib {

namespace {

core::Task<std::optional<state::EngineRepairs::Restart>> prepare_primary_restart(state::App& app, bool full) {
  auto context = co_await build_restart_context(app, full ? state::ConcurrencyMode::full : state::ConcurrencyMode::idle);
  if (!context) co_return std::nullopt;
  state::EngineRepairs::Restart restart;
  // Must be read before the context is moved into the closure below.
  restart.model = context->model;
  // The closure owns the context and leaves it unchanged, so run can be called again for another
  // instance.
  restart.run = [&app, context = std::move(*context)](const state::ModelTurn& turn, engine::InstancePtr instance) {
    return restart_instance_in_turn(app, turn, std::move(instance), context);
  };
  co_return restart;
}

}  // namespace

void install_engine_repairs(state::App& app) {
  state::EngineRepairs repairs;
  repairs.breaker_restart = [&app](engine::InstancePtr instance) { spawn_breaker_restart(app, std::move(instance)); };
  repairs.prepare_restart = [&app](bool full) { return prepare_primary_restart(app, full); };
  repairs.hard_restart = [&app](const state::ModelTurn& turn, engine::InstancePtr instance) {
    return hard_restart_instance(app, turn, std::move(instance));
  };
  app.set_engine_repairs(std::move(repairs));
}

}  // namespace lib
