#include "lib/engine_repairs.h"

#include <nlohmann/json.hpp>

#include "core/log.h"
#include "engine/engine.h"
#include "lib/launch_spec.h"
#include "node/messages.h"
#include "node/offline.h"
#include "state/app.h"
#include "lib/log.h"

namespace lib {

namespace {

// Closes the gate, drains, and starts the engine again on its port with its
// slot count; the gate reopens unless intake is paused for external load.
core::Task<core::Result<void>> relaunch_instance(state::App& app, engine::InstancePtr instance) {
  instance->gate->close();
  co_await node::drain_instance(app, instance);
  auto spec = build_engine_launch_spec(app, instance->kind, instance->model_name, instance->files, instance->port,
                                       instance->np);
  if (!spec) co_return std::move(spec).error();
  core::Result<void> started = core::ok();
  {
    auto slot = co_await instance->process->lock();
    co_await engine::stop_engine_process(slot);
    started = co_await engine::start_engine_process(app, slot, std::move(*spec));
  }
  if (!started) co_return started;
  if (!app.state().external_load_paused.load()) instance->gate->open();
  logger()->info("实例重启完成: model={} -np {} gate={}", instance->model_name, instance->np, instance->gate->capacity());
  co_return core::ok();
}

core::Task<void> take_out_of_service(state::App& app, engine::InstancePtr instance, std::string reason) {
  instance->gate->shut_down();
  {
    auto slot = co_await instance->process->lock();
    co_await engine::stop_engine_process(slot);
  }
  node::send_model_status(app, instance->model_name, "error");
  engine::remove_registered_instance(app, instance);
  engine::sync_llama_status(app);
  app.emit("model-status-changed",
           nlohmann::json{{"message", reason}, {"model", instance->model_name}, {"status", "error"}});
  node::offline_if_registry_empty(app);
}

core::Task<std::optional<state::EngineRepairs::Restart>> prepare_llama_restart(state::App& app, bool) {
  auto primary = engine::primary_llama_instance(app);
  if (!primary) co_return std::nullopt;
  const bool cached = app.state().model_arch_cache.with(
      [&](const auto& cache) { return cache.contains(primary->model_name); });
  if (!cached) {
    logger()->warn("无模型架构缓存，切换只更新 mode，下次启动生效");
    co_return std::nullopt;
  }
  state::EngineRepairs::Restart restart;
  restart.model = primary->model_name;
  restart.run = [&app](engine::InstancePtr instance) -> core::Task<void> {
    auto relaunched = co_await relaunch_instance(app, instance);
    if (relaunched) co_return;
    logger()->warn("实例重启失败: model={} {}", instance->model_name, relaunched.error().text);
    co_await take_out_of_service(app, instance, relaunched.error().text);
  };
  co_return restart;
}

}  // namespace

void install_engine_repairs(state::App& app) {
  state::EngineRepairs repairs;
  repairs.prepare_restart = [&app](bool full) { return prepare_llama_restart(app, full); };
  repairs.hard_restart = [&app](engine::InstancePtr instance) -> core::Task<core::Result<void>> {
    auto restarted = co_await relaunch_instance(app, instance);
    if (!restarted) co_return restarted;
    instance->self_probe_failed.store(false);
    node::send_model_status(app, instance->model_name, "loaded");
    node::send_heartbeat_now(app);
    co_return core::ok();
  };
  repairs.instance_down = [&app](engine::InstancePtr instance, std::string reason) {
    return take_out_of_service(app, std::move(instance), std::move(reason));
  };
  app.set_engine_repairs(std::move(repairs));
}

}  // namespace lib
