#include "lib/node_join.h"

#include <mutex>

#include "core/log.h"
#include "engine/engine.h"
#include "engine/selftest.h"
#include "node/dispatch.h"
#include "node/external_load.h"
#include "node/messages.h"
#include "node/self_report.h"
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

// Read under the lifecycle lock, so an offline of an emptied registry is seen
// either whole or not at all.
bool read_user_stopped(state::App& app) {
  std::lock_guard lifecycle{app.state().node_lifecycle_lock};
  return app.state().user_stopped.get();
}

// The node is registered and running: report the model on the live socket.
void report_on_live_node(state::App& app, const engine::InstancePtr& instance) {
  const auto& model = instance->model_name;
  if (instance->self_probe_failed.load()) {
    logger()->warn("自检失败不上报 loaded，模型不入池: model={}", model);
  } else if (engine::get_instance(app, model) != instance) {
    logger()->warn("模型已卸载，不上报 loaded: model={}", model);
  } else {
    node::send_model_status(app, model, "loaded");
  }
  node::send_heartbeat_now(app);
}

}  // namespace

core::Task<void> join_node_after_load(state::App& app, engine::InstancePtr instance, bool connected_at_start) {
  ensure_external_load_monitor(app);
  const bool user_stopped = read_user_stopped(app);

  // The probe runs before any new connection, so its register carries this result.
  co_await engine::run_self_probe(app, instance);
  if (connected_at_start && !user_stopped) {
    report_on_live_node(app, instance);
    co_return;
  }
  app.state().user_stopped.set(false);
  if (node::start_node_connection(app)) co_return;  // its register_ack replays every live model
  co_await node::self_report_loaded(app, instance);
}

}  // namespace lib
