/*
 * Records the platform's cancel messages as marks by inference id and gives task runs and engines
 * ways to read them. The marks themselves sit in the app state's cancelled_inference_ids, which
 * these functions pass through to.
 */
#include "core/log.h"
#include <nlohmann/json.hpp>

#include "core/timing.h"
#include "state/app.h"
#include "task/cancel.h"
#include "task/task.h"

namespace task {

std::chrono::milliseconds cancel_mark_lifetime() {
  // Far beyond any task's life: the longest engine limit plus a long wait at the gate.
  return core::scaled(std::chrono::minutes(30));
}

void handle_task_cancel(state::App& app, const nlohmann::json& message) {
  std::string id = "?";
  if (message.is_object()) {
    const auto it = message.find("inferenceId");
    if (it != message.end() && it->is_string()) id = it->get<std::string>();
  }
  // Logged before the mark is set, since mark() is handed the id by move.
  core::logger("app_lib::task")->info("TASK_CANCEL: inference_id={}", id);
  app.state().cancelled_inference_ids.mark(std::move(id), std::chrono::steady_clock::now(), cancel_mark_lifetime());
}

bool take_cancel_mark(state::App& app, std::string_view inference_id) {
  return app.state().cancelled_inference_ids.take(inference_id);
}

state::CancelMarks::Hold hold_cancel_mark(state::App& app, std::string inference_id) {
  return app.state().cancelled_inference_ids.hold(std::move(inference_id));
}

engine::CancelCheck cancel_check(state::App& app, std::string inference_id) {
  engine::CancelCheck check;
  // take consumes the mark, is_marked leaves it. This lambda copies the id because the next one
  // moves it away, so the order matters; both hold app by reference, so app must outlive the
  // check.
  check.take = [&app, id = inference_id] { return take_cancel_mark(app, id); };
  check.is_marked = [&app, id = std::move(inference_id)] { return app.state().cancelled_inference_ids.contains(id); };
  return check;
}

}  // namespace task
