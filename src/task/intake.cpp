#include <variant>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/json.h"
#include "core/log.h"
#include "core/text.h"
#include "engine/registry.h"
#include "state/app.h"
#include "task/cancel.h"
#include "task/task.h"
#include "task/log.h"

namespace task {

namespace {


constexpr std::size_t logged_frame_bytes = 200;

void fail_unreadable(state::App& app, const std::string& inference_id, std::string_view failure) {
  send_task_failure(app, inference_id, fmt::format("TASK 解析失败: {}", failure));
}

// frame_text is asked for only when the warning is logged.
template <class FrameText>
void answer_unreadable(state::App& app, const std::optional<std::string>& inference_id, std::string_view failure,
                       FrameText frame_text) {
  if (inference_id) {
    fail_unreadable(app, *inference_id, failure);
    return;
  }
  if (!logger()->should_log(spdlog::level::warn)) return;
  const std::string text = frame_text();
  logger()->warn("TASK 解析失败（字段缺失/类型不符）且缺少 inferenceId，丢弃: {}", core::utf8_prefix(text, logged_frame_bytes));
}

// Chat and decision tasks send their engine request as soon as they start:
// they run on the connection lane, where their frame was read, so the
// request leaves without waking another thread first (the engine streams'
// driver sends it from there while it is between looks). Perception and
// synthesis tasks fetch and encode media first, long work that would hold
// up the node connection there.
bool starts_on_connection_lane(const TaskMessage& task) {
  return std::holds_alternative<AutoregressiveTask>(task.variant()) ||
         std::holds_alternative<DecisionTask>(task.variant());
}

// Input an engine cannot take, found before any engine sees it.
std::optional<std::string> input_problem(const TaskMessage& task) {
  if (const auto* chat = std::get_if<AutoregressiveTask>(&task.variant())) return chat_messages_problem(chat->messages);
  return std::nullopt;
}

// Parts the loaded engine cannot take. A llama engine reads images and audio
// only through a projector, and only then serves perception too.
std::optional<std::string> engine_input_problem(const TaskMessage& task, const engine::EngineInstance& instance) {
  const auto* chat = std::get_if<AutoregressiveTask>(&task.variant());
  if (!chat || !instance.autoregressive || instance.perception) return std::nullopt;
  return media_parts_problem(chat->messages, chat->model);
}

// The run, with the task's hold on its id from its arrival to its end, so
// that its cancel is kept however long it waits at the gate.
core::Task<void> run_holding_id([[maybe_unused]] state::CancelMarks::Hold hold, core::Task<void> run) {
  co_await std::move(run);
}

void log_received(std::string_view inference_id, std::string_view model, std::string_view mode) {
  logger()->info("TASK received: inference_id={} model={} mode={}", inference_id, model, mode);
}

std::optional<std::string> inference_id_of(const nlohmann::json& message) {
  const auto id = message.find("inferenceId");
  if (id == message.end() || !id->is_string()) return std::nullopt;
  return id->get<std::string>();
}

}  // namespace

void handle_task_message(state::App& app, const nlohmann::json& message) {
  auto task = deserialize_task_message(message);
  if (!task) {
    answer_unreadable(app, inference_id_of(message), task.error().text, [&] { return core::json::message_text(message); });
    return;
  }
  if (auto problem = input_problem(*task)) {
    fail_unreadable(app, task->inference_id(), *problem);
    return;
  }
  auto instance = engine::get_instance(app, task->model());
  if (!instance) {
    log_received(task->inference_id(), task->model(), task->mode_name());
    send_task_failure(app, task->inference_id(), model_not_loaded_text(task->model()));
    return;
  }
  if (auto problem = engine_input_problem(*task, *instance)) {
    fail_unreadable(app, task->inference_id(), *problem);
    return;
  }
  const auto received = std::chrono::steady_clock::now();
  // Logged once the run has started, so that a chat task's engine request is
  // not held up by the log line's write to disk.
  const std::string inference_id = task->inference_id();
  const std::string model = task->model();
  const std::string_view mode = task->mode_name();
  auto& runtime = app.runtime();
  const bool on_connection_lane = starts_on_connection_lane(*task);
  auto hold = hold_cancel_mark(app, inference_id);
  auto run = run_holding_id(std::move(hold), run_task(app, std::move(instance), std::move(*task), received));
  if (on_connection_lane) {
    runtime.spawn_on(runtime.connection_lane(), std::move(run), "task run");
  } else {
    runtime.spawn(std::move(run), "task run");
  }
  log_received(inference_id, model, mode);
}

void handle_unreadable_task_frame(state::App& app, const std::optional<std::string>& inference_id,
                                  std::string_view failure, std::string_view frame_text) {
  answer_unreadable(app, inference_id, failure, [&] { return std::string(frame_text); });
}

}  // namespace task
