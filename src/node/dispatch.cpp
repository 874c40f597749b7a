#include "node/dispatch.h"

#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/json.h"
#include "core/http.h"
#include "core/log.h"
#include "earnings/remote_config.h"
#include "engine/engine.h"
#include "engine/engine_dir.h"
#include "inference/gate.h"
#include "node/frame.h"
#include "node/heartbeat.h"
#include "node/messages.h"
#include "node/model_life.h"
#include "node/node_token.h"
#include "node/notices.h"
#include "node/post_register.h"
#include "node/recovery.h"
#include "state/app.h"
#include "node/log.h"
#include "task/task.h"

namespace node {

using namespace std::chrono_literals;

namespace {

auto ws_logger() { return core::logger("app_lib::ws"); }

std::string text_of(const nlohmann::json& message, std::string_view key, std::string fallback) {
  const auto* value = core::json::member(message, key);
  return value && value->is_string() ? value->get<std::string>() : std::move(fallback);
}

// The engine of a dead instance that the replay took out of the pool: its
// process (and with the generation step, its watchdog) is stopped once the
// slot is free, in a task of its own so the reading loop does not wait.
void stop_dead_engine(state::App& app, engine::InstancePtr instance) {
  auto stop = [](engine::InstancePtr dead) -> core::Task<void> {
    auto slot = co_await dead->process->lock();
    co_await engine::stop_engine_process(slot);
  };
  app.spawn(stop(std::move(instance)), "stop dead engine");
}

// A restart runs on the instance: the replay leaves it to the restart.
bool passed_to_restart(engine::EngineInstance& instance) {
  if (!instance.restarting.load()) return false;
  instance.replay_waits.store(true);
  // The restart may have ended between the two: it then reports nothing.
  if (!instance.restarting.load() && instance.replay_waits.exchange(false)) return false;
  logger()->info("实例重启中，loaded 由重启结束后上报: model={}", instance.model_name);
  return true;
}

}  // namespace

RegisterAck read_register_ack(const nlohmann::json& message) {
  RegisterAck ack;
  if (const auto* success = core::json::member(message, "success"); success && success->is_boolean()) {
    ack.success = success->get<bool>();
  }
  ack.code = text_of(message, "code", "");
  ack.message = text_of(message, "message", "unknown");
  ack.detail = text_of(message, "detail", "");
  if (const auto* id = core::json::member(message, "nodeId")) {
    if (id->is_number_integer() && id->is_number_unsigned()) {
      const auto value = id->get<std::uint64_t>();
      if (value <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        ack.node_id = static_cast<std::int64_t>(value);
      }
    } else if (id->is_number_integer()) {
      ack.node_id = id->get<std::int64_t>();
    }
  }
  return ack;
}

core::Task<void> dispatch_ws_frame(state::App& app, std::string text) {
  NodeFrame frame = read_node_frame(text);
  if (frame.message) {
    co_await dispatch_ws_message(app, std::move(*frame.message));
    co_return;
  }
  ws_logger()->debug("WS frame dropped: {}", frame.failure);
  if (frame.type == "task") task::handle_unreadable_task_frame(app, frame.inference_id, frame.failure, text);
}

core::Task<void> dispatch_ws_message(state::App& app, nlohmann::json message) {
  const std::string type = text_of(message, "type", "");
  ws_logger()->debug("WS dispatch type={}", type);
  if (type == "task") {
    task::handle_task_message(app, message);
  } else if (type == "task_cancel") {
    task::handle_task_cancel(app, message);
  } else if (type == "register_ack") {
    co_await handle_register_ack(app, std::move(message));
  } else if (type == "node_evicted") {
    handle_node_evicted(app, message);
  } else if (type == "model_probe_ack") {
    handle_model_probe_ack(app, message);
  } else if (type == "error") {
    ws_logger()->warn("WS ERROR from server: {}", core::json::message_text(message));
  } else {
    ws_logger()->debug("Unknown WS message type: {}", type);
  }
}

core::Task<void> handle_register_ack(state::App& app, nlohmann::json message) {
  const RegisterAck ack = read_register_ack(message);
  notify_recovery_register_ack(app, ack.success, ack.code);
  if (!ack.success) {
    logger()->warn("REGISTER failed: code={} detail={} message={}", ack.code, ack.detail, ack.message);
    app.emit("register-rejected", nlohmann::json{{"code", ack.code}, {"detail", ack.detail}, {"message", ack.message}});
    co_return;
  }
  app.state().node_id.set(ack.node_id);
  logger()->info("REGISTER_ACK: nodeId={}", ack.node_id);
  app.emit("node-id-changed", nlohmann::json{{"node_id", ack.node_id}});
  task::send_held_task_results(app);
  restart_heartbeat_task(app);
  flush_orphan_reports(app);
  app.spawn(post_register_refresh(app), "post-register refresh");
  co_await replay_loaded_models(app);
}

core::Task<bool> probe_instance_alive(state::App& app, engine::InstancePtr instance) {
  if (!engine::is_resident(instance->kind)) co_return engine::one_shot_artifacts_ready(app, *instance);
  core::http::Request request;
  request.url = fmt::format("http://127.0.0.1:{}{}", instance->port, engine::engine_health_path(instance->kind));
  request.total_timeout = 2s;
  request.use_proxy = false;
  auto reply = co_await core::http::send(app.runtime(), std::move(request));
  co_return reply && reply->status >= 200 && reply->status <= 299;
}

core::Task<void> replay_loaded_models(state::App& app) {
  for (const auto& instance : engine::list_instances(app)) {
    if (instance->join_pending.load()) continue;  // its load's join reports it
    if (instance->self_probe_failed.load()) {
      logger()->warn("未过自检（失败或重考进行中），跳过 loaded 重放（模型不入池）: model={}", instance->model_name);
      continue;
    }
    // An instance out of service (an unload or a take-down under way) is
    // reported by what takes it out, also when that began during the probe.
    const auto out_of_service = [&app, &instance] {
      return instance->gate->is_shut_down() || !is_current(app, instance);
    };
    if (out_of_service()) continue;
    // Its engine is down on purpose for a while: the restart reports it.
    if (passed_to_restart(*instance)) continue;
    const bool alive = co_await probe_instance_alive(app, instance);
    if (out_of_service() || passed_to_restart(*instance)) continue;
    if (alive) {
      send_model_status(app, instance->model_name, "loaded");
      continue;
    }
    logger()->warn("引擎探活失败，不重放 loaded，上报 error 摘池: model={}", instance->model_name);
    send_model_status(app, instance->model_name, "error");
    // Only this instance: a newer one loaded under the same name stays.
    if (engine::remove_registered_instance(app, instance)) stop_dead_engine(app, instance);
  }
  engine::sync_llama_status(app);
}

namespace {

// Queues the register, then refreshes the remote configuration: the writer
// sends the register once this has ended, so it stays the first frame.
core::Task<void> register_and_refresh(state::App& app) {
  send_register(app);
  auto refreshed = co_await earnings::refresh_remote_config(app);
  if (!refreshed) connection_logger()->warn("WS 注册后配置刷新失败，沿用已加载配置: {}", refreshed.error().text);
}

}  // namespace

ws::NodeHandlers ws_node_handlers(state::App& app) {
  ws::NodeHandlers handlers;
  handlers.on_connecting = [&app] { return token_for_attempt(app); };
  handlers.on_connected = [&app] { return register_and_refresh(app); };
  handlers.on_message = [&app](std::string text) { return dispatch_ws_frame(app, std::move(text)); };
  return handlers;
}

bool start_node_connection(state::App& app) { return ws::start_ws_client(app, ws_node_handlers(app)); }

}  // namespace node
