#include <fmt/format.h>

#include "core/log.h"
#include "core/text.h"
#include "engine/registry.h"
#include "node/messages.h"
#include "state/app.h"
#include "task/task.h"

namespace task {

namespace {

auto logger() { return core::logger("app_lib::task"); }

constexpr std::size_t logged_frame_bytes = 200;

void answer_unreadable(state::App& app, const nlohmann::json& message, const core::Error& error) {
  const auto id = message.find("inferenceId");
  if (id != message.end() && id->is_string()) {
    send_task_failure(app, id->get_ref<const std::string&>(), fmt::format("TASK 解析失败: {}", error.text));
    return;
  }
  if (!logger()->should_log(spdlog::level::warn)) return;
  const std::string text = node::message_text(message);
  logger()->warn("TASK 解析失败（字段缺失/类型不符）且缺少 inferenceId，丢弃: {}", core::utf8_prefix(text, logged_frame_bytes));
}

}  // namespace

void handle_task_message(state::App& app, const nlohmann::json& message) {
  auto task = deserialize_task_message(message);
  if (!task) {
    answer_unreadable(app, message, task.error());
    return;
  }
  logger()->info("TASK received: inference_id={} model={} mode={}", task->inference_id(), task->model(),
                 task->mode_name());
  auto instance = engine::get_instance(app, task->model());
  if (!instance) {
    send_task_failure(app, task->inference_id(), model_not_loaded_text(task->model()));
    return;
  }
  const auto received = std::chrono::steady_clock::now();
  app.spawn(run_task(app, std::move(instance), std::move(*task), received), "task run");
}

}  // namespace task
