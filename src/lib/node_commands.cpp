#include "lib/node_commands.h"

#include <mutex>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "core/log.h"
#include "core/timing.h"
#include "credentials/credentials.h"
#include "engine/engine.h"
#include "engine/selftest.h"
#include "node/external_load.h"
#include "node/messages.h"
#include "node/model_life.h"
#include "node/offline.h"
#include "state/app.h"
#include "task/task.h"
#include "ws/ws.h"
#include "lib/log.h"
#include "lib/model_load.h"

namespace lib {

namespace {

using namespace std::chrono_literals;


constexpr std::chrono::seconds settle_after_drain{1};
// Tasks cut short by their engine's stop report within this; their results
// must be queued before the deregister goes.
constexpr std::chrono::seconds results_after_stop{5};
// The exit takes the node down within this drain, then reports what still
// runs as failed, and gives the writer this long to send the deregister.
constexpr std::chrono::seconds exit_drain_limit{5};
constexpr std::chrono::seconds exit_flush_limit{2};

std::vector<std::string> model_names(const std::vector<engine::InstancePtr>& instances) {
  std::vector<std::string> names;
  names.reserve(instances.size());
  for (const auto& instance : instances) names.push_back(instance->model_name);
  return names;
}

// Closes every gate, announces draining, and waits for the tasks in flight
// over all models; then the settling pause.
core::Task<void> drain_node(state::App& app, std::chrono::milliseconds limit) {
  for (const auto& instance : engine::list_instances(app)) node::close_gate_for_service(*instance);
  node::send_heartbeat_now(app);
  std::function<std::uint32_t()> in_flight = [&app]() -> std::uint32_t {
    // The exit came meanwhile: its own bound ends the drain.
    const auto exit_by = app.state().exit_drain_deadline.load();
    if (exit_by != 0 && std::chrono::steady_clock::now().time_since_epoch().count() >= exit_by) return 0;
    return app.state().active_tasks.get();
  };
  co_await node::wait_for_idle(std::move(in_flight), limit);
  co_await core::sleep_for(core::scaled(settle_after_drain));
}

// The tasks of stopped instances (running ones cut by the stop, waiting ones
// released by the removal) until each has queued its one result.
core::Task<void> wait_for_results(std::vector<engine::InstancePtr> stopped) {
  std::function<std::uint32_t()> unreported = [stopped = std::move(stopped)] {
    std::uint32_t sum = 0;
    for (const auto& instance : stopped) sum += instance->tasks_in_frame.load();
    return sum;
  };
  co_await node::wait_for_idle(std::move(unreported), core::scaled(results_after_stop));
}

core::Task<void> stop_engine(engine::InstancePtr instance) {
  auto slot = co_await instance->process->lock();
  co_await engine::stop_engine_process(slot);
}

// One model of the stop, in its turn: true when stopped and removed, false
// when it had left already; the error when its port stayed held.
core::Task<core::Result<bool>> stop_one_model(state::App& app, const engine::InstancePtr& instance) {
  auto turn = co_await state::take_model_turn(app, instance->model_name);
  if (!node::is_current(app, instance)) co_return false;
  // Shut again: a restart that held the turn may have reopened it.
  node::close_gate_for_service(*instance);
  node::send_model_status(app, instance->model_name, "unloaded");
  co_await stop_engine(instance);
  auto freed = co_await engine::reclaim_engine_port(app, instance->port);
  if (!freed) co_return core::Error{std::string(texts::engine_stop_failed) + freed.error().text};
  engine::remove_registered_instance(app, instance);
  co_return true;
}

// Nothing brings the node back while it is stopped: no recovery registers it
// again and the client loop does not reconnect. A stop that fails gives that back.
void hold_node_down(state::App& app) {
  app.state().user_stopped.set(true);
  node::abort_recovery(app);
}

// stop_node with the drain limit given.
core::Task<core::Result<void>> stop_node_within(state::App& app, std::chrono::milliseconds drain_limit) {
  logger()->info("停止共享: models={}", model_names(engine::list_instances(app)));
  hold_node_down(app);
  const bool registered = app.state().node_id.get().has_value();
  if (registered) co_await drain_node(app, drain_limit);

  std::vector<engine::InstancePtr> stopped;
  for (const auto& instance : engine::list_instances(app)) {
    auto one = co_await stop_one_model(app, instance);
    if (!one) {
      app.state().user_stopped.set(false);
      co_return std::move(one).error();
    }
    if (*one) stopped.push_back(instance);
  }
  co_await wait_for_results(std::move(stopped));
  node::set_node_offline(app);
  co_return core::ok();
}

// Set while this stop runs: a restart that ends meanwhile keeps the gates shut.
class NodeStopping {
 public:
  explicit NodeStopping(state::App& app) : app_(app) { app_.state().node_stopping.store(true); }
  ~NodeStopping() { app_.state().node_stopping.store(false); }
  NodeStopping(const NodeStopping&) = delete;
  NodeStopping& operator=(const NodeStopping&) = delete;

 private:
  state::App& app_;
};

// stop_node_within, one at a time. A stop (or logout, or exit) that finds
// another in flight joins it: it answers when that one ends, with its
// outcome, instead of deregistering while the first still waits for the
// results of the tasks it took down.
core::Task<core::Result<void>> stop_or_join(state::App& app, std::chrono::milliseconds drain_limit) {
  auto& stops = app.state().node_stops;
  const std::uint64_t seen = stops.get().finished;
  auto turn = co_await app.state().node_stop_lock.lock();
  const auto since = stops.get();
  if (since.finished != seen) {
    logger()->info("停止共享随进行中的一次完成");
    if (since.last_error) co_return core::Error{*since.last_error};
    co_return core::ok();
  }
  core::Result<void> outcome = core::ok();
  {
    const NodeStopping stopping{app};
    outcome = co_await stop_node_within(app, drain_limit);
  }
  stops.with([&](state::NodeStops& s) {
    ++s.finished;
    s.last_error = outcome ? std::nullopt : std::optional<std::string>(outcome.error().text);
  });
  co_return outcome;
}

// stop_or_join; a stop that fails (an engine port not freed) is logged
// with `failed` and the node still goes offline.
core::Task<void> stop_or_go_offline(state::App& app, std::chrono::milliseconds drain_limit, std::string_view failed) {
  auto stopped = co_await stop_or_join(app, drain_limit);
  if (stopped) co_return;
  logger()->warn("{}: {}", failed, stopped.error().text);
  node::set_node_offline(app);
}

}  // namespace

core::Task<core::Result<void>> stop_node(state::App& app) { return stop_or_join(app, node::drain_limit(app)); }

core::Task<void> stop_node_for_exit(state::App& app) {
  if (!app.state().node_id.get().has_value()) co_return;
  const auto exit_by = std::chrono::steady_clock::now() + exit_drain_limit;
  app.state().exit_drain_deadline.store(exit_by.time_since_epoch().count());
  co_await stop_or_go_offline(app, exit_drain_limit, "退出时停止共享失败，仍下线");
  const bool flushed = co_await ws::wait_for_writer_end(app, exit_flush_limit);
  if (!flushed) logger()->warn("退出时节点连接未在限时内发完");
}

core::Task<core::Result<void>> unload_model(state::App& app, std::string model_name) {
  auto turn = co_await state::take_model_turn(app, model_name);
  auto instance = engine::get_instance(app, model_name);
  if (!instance) co_return core::Error{std::string(texts::model_not_loaded)};
  logger()->info("卸载模型: {} engine={}", model_name, engine::engine_type_code(instance->kind));

  node::close_gate_for_service(*instance);
  node::send_model_status(app, model_name, "unloaded");
  // The model is going: the tasks still waiting at its gate fail now, the
  // ones running are drained.
  instance->gate->shut_down();
  co_await node::drain_instance(app, instance);
  co_await stop_engine(instance);
  engine::remove_registered_instance(app, instance);

  engine::sync_llama_status(app);
  app.emit("model-status-changed", nlohmann::json{{"model", model_name}, {"status", "unloaded"}});
  node::apply_node_rule(app);
  co_return core::ok();
}

namespace {

// Ends the logout's hold on the node whatever ends the logout.
class LoggingOut {
 public:
  // Under the lifecycle lock: a load registering its instance sees the mark
  // or is in the registry before the stop lists it.
  explicit LoggingOut(state::App& app) : app_(app) {
    std::lock_guard lifecycle{app_.state().node_lifecycle_lock};
    app_.state().logging_out.store(true);
  }
  ~LoggingOut() { app_.state().logging_out.store(false); }
  LoggingOut(const LoggingOut&) = delete;
  LoggingOut& operator=(const LoggingOut&) = delete;

 private:
  state::App& app_;
};

// Something of the node runs or is loaded: a registration, a connection on
// its way (connecting, or waiting for the register's answer) or a model.
bool node_in_use(state::App& app) {
  return app.state().node_id.get().has_value() || ws::ws_client_running(app) || !engine::list_instances(app).empty();
}

}  // namespace

core::Task<core::Result<void>> logout(state::App& app) {
  // From here nothing joins for the account that leaves: a load that ends
  // meanwhile drops its engine, the node rule keeps the node down.
  LoggingOut leaving{app};
  // The node must not go on for the account that leaves, whatever the stop.
  if (node_in_use(app)) {
    co_await stop_or_go_offline(app, node::drain_limit(app), "退出登录前停止共享失败，仍退出登录");
  }
  // Results still waiting for a reconnect were earned by this account: they
  // must not go out under the next one.
  task::drop_held_task_results(app);
  co_return credentials::clear_login(app);
}

core::Task<core::Result<void>> retry_register(state::App& app) {
  // Nothing registers for an account that left (or is leaving).
  if (!credentials::has_jwt(app) || app.state().logging_out.load()) {
    co_return core::Error{std::string(load_texts::no_node_token)};
  }
  const bool user_stopped = app.state().user_stopped.get();
  const auto status = app.state().ws_status.get();
  if (user_stopped || status != state::WsStatus::connected) {
    co_return core::Error{std::string(texts::retry_while_disconnected)};
  }
  auto primary = engine::primary_llama_instance(app);
  if (primary) co_await engine::run_self_probe(app, primary);
  node::send_register(app);
  co_return core::ok();
}

}  // namespace lib
