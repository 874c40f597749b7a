/*
 * Repairs a model instance whose circuit breaker tripped, by a hard restart or by taking it down.
 * The task waits for the model's turn, checks that the instance is still the current one, counts
 * the trip, and keeps that same turn through the restart and the take-down that follows a failed
 * one. The spawn function runs it detached, so no caller receives an outcome.
 */
#include "lib/breaker_restart.h"

#include <utility>

#include "core/log.h"
#include "engine/engine.h"
#include "lib/restart.h"
#include "node/instance_down.h"
#include "node/model_life.h"
#include "state/app.h"

namespace lib {

namespace {

auto breaker_task_logger() { return core::logger("app_lib::engine::breaker"); }

// The flag goes down whatever the outcome, cancellation included.
class RestartInProgress {
 public:
  explicit RestartInProgress(engine::EngineInstance& instance) : instance_(instance) {}
  ~RestartInProgress() { engine::end_breaker_restart(instance_); }
  RestartInProgress(const RestartInProgress&) = delete;
  RestartInProgress& operator=(const RestartInProgress&) = delete;

 private:
  engine::EngineInstance& instance_;
};

}  // namespace

core::Task<void> breaker_restart_task(state::App& app, engine::InstancePtr instance) {
  // Failures of tasks that ran while the instance went down count for nothing.
  if (instance->taken_down.load()) co_return;
  auto turn = co_await state::take_model_turn(app, instance->model_name);
  // Unloaded or replaced while the turn was someone else's: nothing to repair.
  if (!node::is_current(app, instance)) co_return;
  // Asked only after the check above, so this task counts no trip for a replaced instance. The
  // guard is built once the empty case has returned, so a task that found another restart running
  // leaves that one's flag up.
  const auto trip = engine::begin_breaker_restart(*instance, engine::system_health_clock().now_ms());
  if (!trip) co_return;
  RestartInProgress in_progress{*instance};
  const std::string model = instance->model_name;
  if (*trip < engine::breaker_down_trip) {
    auto restarted = co_await hard_restart_instance(app, turn, instance);
    if (restarted) {
      breaker_task_logger()->info("熔断硬重启完成（第 {} 次）: model={}", *trip, model);
      co_return;
    }
    std::string reason = restarted.error().text;
    breaker_task_logger()->error("熔断硬重启失败，置 ERROR 卸载: model={} {}", model, reason);
    co_await node::instance_down_in_turn(app, turn, instance, std::move(reason));
    co_return;
  }
  breaker_task_logger()->error("熔断累计 {} 次（历次重启后无一成功推理，确定性坏死），置 ERROR 卸载: model={}", *trip,
                               model);
  std::string reason = engine::breaker_down_reason(*trip);
  co_await node::instance_down_in_turn(app, turn, instance, std::move(reason));
}

void spawn_breaker_restart(state::App& app, engine::InstancePtr instance) {
  // Built before the call below moves instance away; the arguments of one call have no fixed order
  // of evaluation.
  auto name = "breaker restart " + instance->model_name;
  app.spawn(breaker_restart_task(app, std::move(instance)), std::move(name));
}

}  // namespace lib
