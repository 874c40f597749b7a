#include "lib/node_commands.h"

#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "core/log.h"
#include "core/timing.h"
#include "engine/engine.h"
#include "engine/selftest.h"
#include "node/external_load.h"
#include "node/messages.h"
#include "node/offline.h"
#include "state/app.h"
#include "lib/log.h"

namespace lib {

namespace {

using namespace std::chrono_literals;


constexpr std::chrono::seconds settle_after_drain{1};

std::vector<std::string> model_names(const std::vector<engine::InstancePtr>& instances) {
  std::vector<std::string> names;
  names.reserve(instances.size());
  for (const auto& instance : instances) names.push_back(instance->model_name);
  return names;
}

// Closes every gate, announces draining, and waits for the tasks in flight
// over all models; then the settling pause.
core::Task<void> drain_node(state::App& app) {
  for (const auto& instance : engine::list_instances(app)) node::close_gate_for_service(*instance);
  node::send_heartbeat_now(app);
  std::function<std::uint32_t()> in_flight = [&app] { return app.state().active_tasks.get(); };
  co_await node::wait_for_idle(std::move(in_flight), node::drain_limit(app));
  co_await core::sleep_for(core::scaled(settle_after_drain));
}

core::Task<void> stop_engine(engine::InstancePtr instance) {
  auto slot = co_await instance->process->lock();
  co_await engine::stop_engine_process(slot);
}

}  // namespace

core::Task<core::Result<void>> stop_node(state::App& app) {
  logger()->info("停止共享: models={}", model_names(engine::list_instances(app)));
  const bool registered = app.state().node_id.get().has_value();
  if (registered) co_await drain_node(app);

  for (const auto& instance : engine::list_instances(app)) {
    node::send_model_status(app, instance->model_name, "unloaded");
    co_await stop_engine(instance);
    auto freed = co_await engine::reclaim_engine_port(app, instance->port);
    if (!freed) co_return core::Error{std::string(texts::engine_stop_failed) + freed.error().text};
    engine::remove_registered_instance(app, instance);
  }
  node::set_node_offline(app);
  co_return core::ok();
}

core::Task<core::Result<void>> unload_model(state::App& app, std::string model_name) {
  auto instance = engine::get_instance(app, model_name);
  if (!instance) co_return core::Error{std::string(texts::model_not_loaded)};
  logger()->info("卸载模型: {} engine={}", model_name, engine::engine_type_code(instance->kind));

  node::close_gate_for_service(*instance);
  node::send_model_status(app, model_name, "unloaded");
  co_await node::drain_instance(app, instance);
  co_await stop_engine(instance);
  engine::remove_registered_instance(app, instance);

  engine::sync_llama_status(app);
  app.emit("model-status-changed", nlohmann::json{{"model", model_name}, {"status", "unloaded"}});
  node::offline_if_registry_empty(app);
  co_return core::ok();
}

core::Task<core::Result<void>> retry_register(state::App& app) {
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
