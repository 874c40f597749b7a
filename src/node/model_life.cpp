/*
 * Compares the state the node should be in with the one it is in, and starts the connection or
 * goes offline only when the two differ.
 */
#include "node/model_life.h"

#include <mutex>

#include "engine/engine.h"
#include "node/dispatch.h"
#include "node/offline.h"
#include "state/app.h"
#include "ws/ws.h"
#include "node/log.h"

namespace node {

bool is_current(state::App& app, const engine::InstancePtr& instance) {
  return !instance->taken_down.load() && engine::get_instance(app, instance->model_name) == instance;
}

bool logged_in(state::App& app) {
  return app.state().node_token.get().has_value() && !app.state().logging_out.load();
}

NodeChange apply_node_rule(state::App& app) {
  auto& st = app.state();
  std::lock_guard lifecycle{st.node_lifecycle_lock};
  const bool emptied = engine::list_instances(app).empty();
  const bool wanted = !emptied && logged_in(app);
  // Either sign counts, so a running connection that still waits for its node id is not started a
  // second time.
  const bool joined = ws::ws_client_running(app) || st.node_id.get().has_value();
  if (wanted == joined) return NodeChange::none;
  if (!wanted) {
    if (emptied) logger()->info("注册表已空，执行节点级下线");
    else logger()->info("节点规则：未登录，节点下线");
    set_node_offline(app);
    return NodeChange::went_offline;
  }
  // Going offline sets this flag (drop_connection); it is cleared before the new connection
  // starts.
  st.user_stopped.set(false);
  if (!start_node_connection(app)) return NodeChange::none;
  return NodeChange::connection_started;
}

}  // namespace node
