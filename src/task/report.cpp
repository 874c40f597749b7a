#include "task/report.h"

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

#include "core/json.h"
#include "core/log.h"
#include "ws/ws.h"
#include "task/log.h"

namespace task {

namespace {

auto report_logger() { return core::logger("app_lib::task::report"); }

std::string duration_text(const std::optional<std::uint32_t>& seconds) {
  return seconds ? "Some(" + std::to_string(*seconds) + ")" : "None";
}

}  // namespace

std::uint64_t whole_ms(double ms) {
  if (std::isnan(ms) || ms <= 0.0) return 0;
  // 2^64 as a double; every double below it converts exactly after truncation.
  constexpr double limit = 18446744073709551616.0;
  if (ms >= limit) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(ms);
}

TaskOutcome task_outcome_failure(std::string_view message) {
  TaskOutcome outcome;
  outcome.errorMessage = std::string(message);
  return outcome;
}

nlohmann::json build_task_result(std::string_view inference_id, const TaskOutcome& outcome,
                                 const TaskTimings& timings) {
  nlohmann::json m = {
      {"type", "task_result"},
      {"inferenceId", inference_id},
      {"success", outcome.success},
      {"content", outcome.content},
      {"promptTokens", outcome.promptTokens},
      {"cachedTokens", outcome.cachedTokens},
      {"completionTokens", outcome.completionTokens},
      {"queueMs", timings.queueMs},
      {"totalMs", timings.totalMs},
  };
  if (timings.promptMs) m["promptMs"] = whole_ms(*timings.promptMs);
  if (timings.predictedMs) m["predictedMs"] = whole_ms(*timings.predictedMs);
  if (timings.runConcurrency) m["runConcurrency"] = *timings.runConcurrency;
  if (outcome.durationSec) m["durationSec"] = *outcome.durationSec;
  if (!outcome.reasoningContent.empty()) m["reasoningContent"] = outcome.reasoningContent;
  if (outcome.outputMediaKey) m["outputMediaKey"] = *outcome.outputMediaKey;
  if (!outcome.success) {
    m["errorCode"] = task_error_code;
    m["errorMessage"] = outcome.errorMessage.value_or("");
  }
  return m;
}

nlohmann::json build_token_stream(std::string_view inference_id, std::string_view token, std::uint32_t index,
                                  bool is_last, bool is_reasoning) {
  nlohmann::json m = {
      {"type", "token_stream"}, {"inferenceId", inference_id}, {"token", token}, {"index", index}, {"isLast", is_last},
  };
  if (is_reasoning) m["reasoning"] = true;
  return m;
}

void send_task_result(state::App& app, std::string_view inference_id, const TaskOutcome& outcome,
                      const TaskTimings& timings) {
  // message_text replaces invalid UTF-8 from an engine instead of throwing,
  // so the one result of a task is never lost to its text.
  const bool queued = ws::ws_send(app, core::json::message_text(build_task_result(inference_id, outcome, timings)));
  if (!queued) {
    // Results are not kept across connections: say so, an owner reading the
    // log must not count it as delivered.
    report_logger()->warn("TASK_RESULT dropped with the connection (not sent): inference_id={} success={} total_ms={}",
                   inference_id, outcome.success, timings.totalMs);
    return;
  }
  report_logger()->info("TASK_RESULT sent: inference_id={} success={} queue_ms={} total_ms={} duration_sec={}", inference_id,
                 outcome.success, timings.queueMs, timings.totalMs, duration_text(outcome.durationSec));
}

void send_token_stream(state::App& app, std::string_view inference_id, std::string_view token,
                       std::uint32_t index, bool is_last, bool is_reasoning) {
  ws::ws_send(app, core::json::message_text(build_token_stream(inference_id, token, index, is_last, is_reasoning)));
}

void send_task_failure(state::App& app, std::string_view inference_id, std::string_view message) {
  send_task_result(app, inference_id, task_outcome_failure(message), TaskTimings{});
}

}  // namespace task
