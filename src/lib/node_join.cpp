#include "lib/node_join.h"

#include "core/log.h"
#include "engine/engine.h"
#include "engine/selftest.h"
#include "node/external_load.h"
#include "node/messages.h"
#include "node/model_life.h"
#include "state/app.h"
#include "ws/ws.h"
#include "lib/log.h"

namespace lib {

namespace {

void ensure_external_load_monitor(state::App& app) {
  const bool needed = app.state().external_load_task.with(
      [](const core::TaskHandle& handle) { return !handle.valid() || handle.is_finished(); });
  if (needed) node::start_external_load_monitor(app);
}

// The node is registered and connected: report the model on the live socket.
void report_on_live_node(state::App& app, const engine::InstancePtr& instance) {
  const auto& model = instance->model_name;
  if (instance->self_probe_failed.load()) {
    logger()->warn("自检失败不上报 loaded，模型不入池: model={}", model);
  } else {
    node::send_model_status(app, model, "loaded");
  }
  node::send_heartbeat_now(app);
}

}  // namespace

core::Task<void> join_node_after_load(state::App& app, const state::ModelTurn&, engine::InstancePtr instance) {
  ensure_external_load_monitor(app);
  // The probe runs before any new connection, so its register carries this result.
  co_await engine::run_self_probe(app, instance);
  // From here a register_ack replays the model; cleared before the node id
  // is read, so the replay or this join (rarely both) reports it.
  instance->join_pending.store(false);
  if (!node::is_current(app, instance)) {
    logger()->warn("模型已卸载，不上报 loaded: model={}", instance->model_name);
    co_return;
  }
  const auto change = node::apply_node_rule(app);
  if (change != node::NodeChange::none) co_return;  // started: its register_ack replays every live model
  const bool registered = app.state().node_id.get().has_value() && ws::ws_connected(app);
  if (registered) report_on_live_node(app, instance);
  // Otherwise the connection on its way reports it with its register_ack.
}

}  // namespace lib
