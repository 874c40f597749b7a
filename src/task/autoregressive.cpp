/*
 * Runs one chat task against an instance's chat engine. The task becomes an engine request with a
 * JSON body, a time limit, a cancel check and a brake; the engine's pieces are relayed through a
 * callback as they arrive, and the final answer becomes the TaskOutcome. A refusal or an engine
 * error ends in a failure outcome instead, and only successful answers can feed the calibrator.
 */
#include "task/autoregressive.h"

#include <algorithm>
#include <atomic>
#include <memory>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/timing.h"
#include "engine/capabilities.h"
#include "inference/calibrator.h"
#include "state/app.h"
#include "task/cancel.h"
#include "ws/ws.h"

namespace task {

namespace {

using namespace std::chrono_literals;

constexpr std::chrono::seconds default_chat_time_limit{130};
constexpr std::chrono::seconds chat_time_limit_margin{10};

// A sample tells the calibrator something only for a real answer.
constexpr std::uint32_t min_sample_tokens = 32;
constexpr double min_sample_predicted_ms = 100.0;

std::string missing_engine_text(engine::EngineKind kind) {
  return fmt::format("引擎 {} 不支持自回归推理（模型行引擎类型配错）", engine::engine_display_name(kind));
}

// The limit in whole seconds as the engine takes it, scaled in tests but
// never below one second.
std::uint64_t engine_timeout_secs(std::chrono::seconds limit) {
  // Adding 999 before the division rounds up: 1,001 ms become 2 s, and 0 ms is lifted to 1 by the
  // max.
  const auto ms = core::scaled(std::chrono::duration_cast<std::chrono::milliseconds>(limit)).count();
  return std::max<std::uint64_t>(1, static_cast<std::uint64_t>((ms + 999) / 1000));
}

void record_calibrator_sample(const engine::EngineInstance& instance, const engine::ChatOutcome& answer) {
  if (!instance.calibrator) return;
  // The floor on predicted_ms also keeps the division below away from zero.
  if (answer.completion_tokens < min_sample_tokens || answer.predicted_ms < min_sample_predicted_ms) return;
  // Tokens per millisecond times 1000: 64 tokens in 2,000 ms record 32 tokens per second.
  const double tokens_per_sec = answer.completion_tokens / answer.predicted_ms * 1000.0;
  // The rate is recorded along with the number in flight at the gate now, after the answer is
  // complete, not at the start of the run.
  inference::calibrator_record(*instance.calibrator, tokens_per_sec, instance.gate->in_flight());
}

TaskOutcome chat_success(const engine::ChatOutcome& answer) {
  TaskOutcome outcome;
  outcome.success = true;
  outcome.promptMs = answer.prompt_ms;
  outcome.predictedMs = answer.predicted_ms;
  outcome.content = answer.content;
  outcome.reasoningContent = answer.reasoning;
  outcome.promptTokens = answer.prompt_tokens;
  outcome.cachedTokens = answer.cached_tokens;
  outcome.completionTokens = answer.completion_tokens;
  return outcome;
}

}  // namespace

nlohmann::json build_chat_request_body(const AutoregressiveTask& task) {
  nlohmann::json body = {
      {"model", task.model},
      {"messages", task.messages},
      {"stream", true},
      {"max_tokens", task.maxTokens},
      {"temperature", task.temperature},
      {"timings_per_token", false},
      {"cache_prompt", task.cachePrompt},
      {"n_keep", task.nKeep},
  };
  if (task.topP) body["top_p"] = *task.topP;
  if (task.topK) body["top_k"] = *task.topK;
  if (task.repeatPenalty) body["repeat_penalty"] = *task.repeatPenalty;
  if (task.enableThinking) body["chat_template_kwargs"] = {{"enable_thinking", *task.enableThinking}};
  return body;
}

std::chrono::seconds chat_time_limit(std::optional<std::uint64_t> inference_total_sec) {
  if (!inference_total_sec) return default_chat_time_limit;
  // A total of 300 s gives 310 s; a present 0 still counts as set and gives 10 s.
  return std::chrono::seconds(*inference_total_sec) + chat_time_limit_margin;
}

// The coroutine keeps its own instance pointer but only references to app and task, so the caller
// must keep both alive until it finishes; task is read again after the await.
core::Task<TaskOutcome> run_chat_task(state::App& app, engine::InstancePtr instance, const AutoregressiveTask& task) {
  auto chat_engine = instance->autoregressive;
  if (!chat_engine) co_return task_outcome_failure(missing_engine_text(instance->kind));
  // Cancelled while it waited at the gate: no engine request for it.
  if (take_cancel_mark(app, task.inferenceId)) {
    co_return task_outcome_failure(engine::task_cancelled_text);
  }

  engine::ChatRequest request;
  request.inference_id = task.inferenceId;
  request.cancel = cancel_check(app, task.inferenceId);
  request.body = build_chat_request_body(task);
  request.timeout_secs = engine_timeout_secs(chat_time_limit(app.state().inference_total_sec.get()));
  request.brake = ws::ws_stream_brake(app);

  // Indexes come from one counter, so they stay unique and gap-free whatever
  // thread the engine delivers on.
  auto counter = std::make_shared<std::atomic<std::uint32_t>>(0);
  engine::DeltaCallback on_token_delta = [sender = TokenStreamSender(app, task.inferenceId), counter](
                                             std::string_view text, bool is_reasoning) mutable {
    // fetch_add returns the old value, so the first piece gets index 1.
    const auto index = counter->fetch_add(1) + 1;
    sender.send(text, index, false, is_reasoning);
  };

  auto pending = engine::generate(std::move(chat_engine), std::move(request), std::move(on_token_delta));
  auto answer = co_await std::move(pending);
  // A failed run sends no closing piece from here, even when some pieces have already gone out.
  if (!answer) co_return task_outcome_failure(answer.error().text);

  // The index fits only if delta_count equals the number of callback calls: after 5 pieces the
  // closing one is 6. An answer without pieces gets no closing one.
  if (answer->delta_count > 0) send_token_stream(app, task.inferenceId, "", answer->delta_count + 1, true, false);
  record_calibrator_sample(*instance, *answer);
  co_return chat_success(*answer);
}

}  // namespace task
