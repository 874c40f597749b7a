/*
 * Runs one decision task: it refuses a task that cannot start, puts all questions to the
 * instance's decision engine in one request and turns the reply into a TaskOutcome.
 */
#include "task/decision.h"

#include <fmt/format.h>

#include "earnings/launch_params.h"
#include "engine/capabilities.h"
#include "state/app.h"
#include "task/cancel.h"

namespace task {

std::uint64_t decision_timeout_secs(std::int32_t inference_timeout_sec) {
  // Widened before the addition, so a large int32 cannot overflow; 60 gives 90, and the absent
  // marker -1 falls through to 330.
  if (inference_timeout_sec >= 1) return static_cast<std::uint64_t>(inference_timeout_sec) + 30;
  return 330;
}

core::Task<TaskOutcome> run_decision_task(state::App& app, engine::InstancePtr instance, const DecisionTask& task) {
  auto decision_engine = instance->decision;
  if (!decision_engine) {
    co_return task_outcome_failure(fmt::format("引擎 {} 不支持决策读出（模型行引擎类型配错）",
                                               engine::engine_display_name(instance->kind)));
  }
  // Checked ahead of the cancel mark, so a task refused here leaves its mark untaken.
  if (task.questions.empty()) co_return task_outcome_failure("TASK questions 为空（至少一题）");
  if (take_cancel_mark(app, task.inferenceId)) {
    co_return task_outcome_failure(engine::task_cancelled_text);
  }

  engine::DecisionRequest request;
  request.state = task.state;
  request.questions = task.questions;
  request.timeout_secs = decision_timeout_secs(earnings::get_model_launch_params(app, task.model).inferenceTimeoutSec);

  auto pending = engine::decide(std::move(decision_engine), std::move(request));
  auto answers = co_await std::move(pending);
  if (!answers) co_return task_outcome_failure(fmt::format("决策读出失败: {}", answers.error().text));

  // predictedMs and the completion count are not set here and keep their defaults.
  TaskOutcome outcome;
  outcome.success = true;
  outcome.promptMs = answers->prompt_ms;
  outcome.content = answers->content;
  outcome.promptTokens = answers->prompt_tokens;
  co_return outcome;
}

}  // namespace task
