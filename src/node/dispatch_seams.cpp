/*
 * Passes task and cancellation messages on to the task module, publishes which llama instance is
 * primary to the application state and the page, and checks on disk whether a one-shot engine has
 * what it needs. The eviction and probe handlers only trace the message type at debug level, and
 * the recovery hook has an empty body. Nothing here suspends, so control is back with the caller
 * once each call's own work is done.
 */
#include "node/dispatch_seams.h"

#include <system_error>
#include <nlohmann/json.hpp>

#include "core/log.h"
#include "engine/engine_dir.h"
#include "engine/engine.h"
#include "platform/platform.h"
#include "state/app.h"
#include "task/task.h"
#include "node/log.h"

namespace node {

namespace {
auto dispatch_seams_logger() { return core::logger("app_lib::ws"); }

// Gives "" for a message that is not an object or whose type is missing or not a string, so
// tracing an odd message does not throw.
std::string type_of(const nlohmann::json& message) {
  auto it = message.is_object() ? message.find("type") : message.end();
  return message.is_object() && it != message.end() && it->is_string() ? it->get<std::string>() : std::string();
}

void not_handled_yet(const nlohmann::json& message) {
  dispatch_seams_logger()->debug("WS message not handled by this build: type={}", type_of(message));
}
}  // namespace

void on_task_frame(state::App& app, const nlohmann::json& message) { task::handle_task_message(app, message); }
void on_task_cancel(state::App& app, const nlohmann::json& message) { task::handle_task_cancel(app, message); }

// The eviction notices and the node recovery fill these.
void on_node_evicted(state::App&, const nlohmann::json& message) { not_handled_yet(message); }
void on_model_probe_ack(state::App&, const nlohmann::json& message) { not_handled_yet(message); }
void notify_recovery_register_ack(state::App&, bool, std::string_view) {}

void sync_llama_status(state::App& app) {
  auto primary = engine::primary_llama_instance(app);
  auto& s = app.state();
  if (primary) {
    s.loaded_model.set(primary->model_name);
    s.llama_status.set(state::LlamaStatus::ready());
  } else {
    s.loaded_model.set(std::nullopt);
    s.llama_status.set(state::LlamaStatus::stopped());
  }
  // The state is already set when the events go out, so a listener that reads it on the event
  // finds the new values.
  const auto kind = s.llama_status.get().kind;
  app.emit("llama-status-changed", nlohmann::json{{"status", std::string(state::to_text(kind))}});
  app.emit("model-status-changed", nlohmann::json{{"reload", true}});
}

bool one_shot_artifacts_ready(state::App& app, const engine::EngineInstance& instance) {
  std::error_code ec;
  const std::filesystem::path models_dir = app.state().config.get().modelsDir;
  // With an empty folder the join below would yield bare file names, looked up in the working
  // directory. An instance that lists no files needs no folder and goes on to the program check.
  if (models_dir.empty() && !instance.files.empty()) return false;
  for (const auto& file : instance.files) {
    // With the error code overload a file system error counts as a missing file instead of
    // throwing.
    if (!std::filesystem::exists(models_dir / file.filename, ec)) return false;
  }
  const auto program = platform::engine_program(engine::engine_type_code(instance.kind));
  if (program.empty()) return false;
  const auto dir = engine::engine_kind_dir(engine::engine_root_dir(app).dir, instance.kind);
  return std::filesystem::exists(dir / std::string(program), ec);
}

}  // namespace node
