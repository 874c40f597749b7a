/*
 * Carries a task of any mode from receipt to its reported result. run_task takes a slot at the
 * instance's gate, counts the task in, lets run_mode dispatch on the message's variant, then turns
 * the outcome into a health signal, timings and a task_result. Tasks share the gate and the
 * counters on the instance, as well as an app-wide count of active tasks. The closing order
 * matters: the counts drop before the result is queued, and the slot is freed after it.
 */
#include "task/run.h"

#include <exception>
#include <variant>

#include <fmt/format.h>

#include "core/log.h"
#include "engine/engine.h"
#include "task/autoregressive.h"
#include "task/decision.h"
#include "task/perception.h"
#include "task/synthesis.h"
#include "state/app.h"
#include "task/log.h"

namespace task {

namespace {

using Clock = std::chrono::steady_clock;


std::uint64_t ms_since(ReceiptTime start) {
  // The steady clock does not follow changes of the system time, so the difference cannot turn
  // negative and wrap in the unsigned cast.
  const auto elapsed = Clock::now() - start;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
}

// The run of each mode; the visit fails to compile when a mode has none.
struct ModeRun {
  // The visitor is a temporary, gone before the returned task is awaited. That works because the
  // operators are plain functions that only pass these references on; an operator that was itself
  // a coroutine would be left with a dangling this.
  state::App& app;
  const engine::InstancePtr& instance;
  core::Task<TaskOutcome> operator()(const AutoregressiveTask& t) const { return run_chat_task(app, instance, t); }
  core::Task<TaskOutcome> operator()(const DecisionTask& t) const { return run_decision_task(app, instance, t); }
  core::Task<TaskOutcome> operator()(const PerceptionTask& t) const { return run_perception_task(app, instance, t); }
  core::Task<TaskOutcome> operator()(const SynthesisTask& t) const { return run_synthesis_task(app, instance, t); }
};

core::Task<TaskOutcome> run_mode(state::App& app, const engine::InstancePtr& instance, const TaskMessage& task) {
  try {
    // Both the call and the await sit inside the try, so an exception from either becomes a failed
    // outcome.
    auto run = std::visit(ModeRun{app, instance}, task.variant());
    co_return co_await std::move(run);
  } catch (const std::exception& e) {
    // Whatever went wrong, the task still gets its one result.
    logger()->error("task run failed: inference_id={} error={}", task.inference_id(), e.what());
    co_return task_outcome_failure(e.what());
  }
}

// Must be paired with one count_out. Time spent waiting at the gate is not counted here.
void count_in(state::App& app, engine::EngineInstance& instance) {
  instance.active_tasks.fetch_add(1);
  app.state().active_tasks.with([](std::uint32_t& n) { ++n; });
}

void count_out(state::App& app, engine::EngineInstance& instance) {
  instance.active_tasks.fetch_sub(1);
  app.state().active_tasks.with([](std::uint32_t& n) {
    // At zero an unsigned decrement would wrap to 4294967295.
    if (n > 0) --n;
  });
}

// A failure without the marker reports nothing, so it moves the engine's health neither way.
void feed_breaker(state::App& app, const engine::InstancePtr& instance, const TaskOutcome& outcome) {
  if (outcome.success) {
    engine::record_engine_success(*instance);
  } else if (outcome.errorMessage && outcome.errorMessage->find(engine::engine_unhealthy_marker) != std::string::npos) {
    engine::record_engine_failure(app, instance);
  }
}

// Counts the task on its instance until its result is queued (or it is cancelled).
class InFrame {
 public:
  // Unlike active_tasks, this covers the wait at the gate too, and the destructor undoes it on
  // every way out of run_task.
  explicit InFrame(engine::EngineInstance& instance) : instance_(instance) { instance_.tasks_in_frame.fetch_add(1); }
  ~InFrame() { instance_.tasks_in_frame.fetch_sub(1); }
  // A copy would subtract a second time for one addition.
  InFrame(const InFrame&) = delete;
  InFrame& operator=(const InFrame&) = delete;

 private:
  engine::EngineInstance& instance_;
};

TaskTimings timings_of(const TaskOutcome& outcome, std::uint64_t queue_ms, std::uint64_t total_ms,
                       std::uint32_t in_flight) {
  TaskTimings t;
  t.queueMs = queue_ms;
  t.totalMs = total_ms;
  // A successful run without engine timings reports 0 for them, while a failed run leaves all
  // three fields out of the message.
  if (outcome.success) {
    t.promptMs = outcome.promptMs.value_or(0.0);
    t.predictedMs = outcome.predictedMs.value_or(0.0);
    t.runConcurrency = in_flight;
  }
  return t;
}

}  // namespace

std::string model_not_loaded_text(std::string_view model) { return fmt::format("模型 {} 未加载或已卸载", model); }

// The instance and the message are taken by value because the mode coroutines refer to them across
// suspensions.
core::Task<void> run_task(state::App& app, engine::InstancePtr instance, TaskMessage task, ReceiptTime received) {
  const InFrame in_frame{*instance};
  auto gate = instance->gate;
  // A free slot is taken at once, without a round through the io_context.
  auto slot = gate->try_acquire();
  if (!slot) {
    auto waited = co_await gate->acquire();
    slot.emplace(std::move(waited));
  }
  if (!slot->owns()) {
    // The instance went out of service while the task waited: it never ran.
    send_task_failure(app, task.inference_id(), model_not_loaded_text(task.model()));
    co_return;
  }
  const auto queue_ms = ms_since(received);
  count_in(app, *instance);

  const TaskOutcome outcome = co_await run_mode(app, instance, task);

  feed_breaker(app, instance, outcome);
  count_out(app, *instance);
  // Read while this run still holds its slot, so it counts itself: with two others running the
  // value is 3.
  const auto timings = timings_of(outcome, queue_ms, ms_since(received), gate->in_flight());
  send_task_result(app, task.inference_id(), outcome, timings);
  slot->release();
}

}  // namespace task
