#include "node/instance_down.h"

#include <functional>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/log.h"
#include "core/timing.h"
#include "engine/engine.h"
#include "node/messages.h"
#include "node/model_life.h"
#include "node/offline.h"
#include "state/app.h"
#include "node/log.h"

namespace node {

namespace {

constexpr std::chrono::seconds task_results_wait{5};

core::Task<void> stop_engine_for_down(engine::EngineInstance& instance) {
  auto slot = co_await instance.process->lock();
  co_await engine::stop_engine_process(slot);
}

}  // namespace

core::Task<void> instance_down_in_turn(state::App& app, const state::ModelTurn&, engine::InstancePtr instance,
                                       std::string reason) {
  if (!is_current(app, instance)) co_return;
  if (instance->taken_down.exchange(true)) co_return;
  const std::string model = instance->model_name;
  // Shut before the stop, so no task is admitted to an engine on its way out;
  // those waiting get their failure result now.
  instance->gate->shut_down();
  co_await stop_engine_for_down(*instance);
  send_model_status(app, model, "error");
  engine::remove_registered_instance(app, instance);
  engine::sync_llama_status(app);
  app.emit("model-status-changed", nlohmann::json{{"message", reason}, {"model", model}, {"status", "error"}});
  send_client_error_report(app, "engine_down", fmt::format("{}: {}", model, reason));
  // Its tasks fail at once now (engine stopped, gate shut); their results must
  // be queued before a deregister drops the connection.
  std::function<std::uint32_t()> tasks = [instance] { return instance->tasks_in_frame.load(); };
  co_await wait_for_idle(std::move(tasks), core::scaled(task_results_wait));
  watchdog_logger()->info("instance_down 完成: model={}, 摘池+关闸（其余实例不受影响）", model);
  apply_node_rule(app);
}

core::Task<void> instance_down(state::App& app, engine::InstancePtr instance, std::string reason) {
  auto turn = co_await state::take_model_turn(app, instance->model_name);
  co_await instance_down_in_turn(app, turn, std::move(instance), std::move(reason));
}

}  // namespace node
