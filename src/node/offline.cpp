#include "node/offline.h"

#include <algorithm>
#include <mutex>

#include <nlohmann/json.hpp>

#include "core/log.h"
#include "core/timing.h"
#include "download/upgrade.h"
#include "engine/engine.h"
#include "node/messages.h"
#include "state/app.h"
#include "ws/ws.h"
#include "node/log.h"

namespace node {

namespace {

using namespace std::chrono_literals;

auto offline_logger() { return core::logger("app_lib"); }

constexpr std::chrono::seconds drain_margin{25};
constexpr std::chrono::seconds drain_limit_without_platform_limit{145};
constexpr std::chrono::milliseconds drain_poll{500};
// Far beyond any real limit; keeps the arithmetic below from overflowing.
constexpr std::uint64_t longest_inference_limit_sec = 1'000'000'000;

// The connection side: the writer still sends what the queue holds, then closes.
void drop_connection(state::App& app) {
  app.state().user_stopped.set(true);
  ws::close_node_connection(app);
  ws::set_ws_status(app, state::WsStatus::disconnected);
}

void forget_node_id(state::App& app) {
  app.state().node_id.set(std::nullopt);
  app.emit("node-id-changed", nlohmann::json{{"node_id", nullptr}});
}

void publish_llama_stopped(state::App& app) {
  engine::sync_llama_status(app);
  // The page ends on stopped whatever the registry still holds.
  app.state().llama_status.set(state::LlamaStatus::stopped());
  app.emit("llama-status-changed",
           nlohmann::json{{"status", std::string(state::to_text(state::LlamaStatus::Kind::stopped))}});
}

void start_deferred_upgrade(state::App& app) {
  if (!state::take_flag(app.state().engine_upgrade_deferred)) return;
  app.spawn(download::check_engine_updates(app), "deferred engine upgrade");
}

}  // namespace

void abort_recovery(state::App& app) {
  auto recovery = app.state().recovery_task.exchange({});
  if (!recovery.valid()) return;
  recovery.abort();
  offline_logger()->info("recovery loop aborted by node offline");
}

void set_node_offline(state::App& app) {
  // Queued before the sender goes, so the writer still sends it.
  send_deregister(app);
  drop_connection(app);
  forget_node_id(app);
  abort_recovery(app);
  publish_llama_stopped(app);
  start_deferred_upgrade(app);
}

void offline_if_registry_empty(state::App& app) {
  std::lock_guard lifecycle{app.state().node_lifecycle_lock};
  if (!engine::list_instances(app).empty()) return;
  offline_logger()->info("注册表已空，执行节点级下线");
  set_node_offline(app);
}

std::chrono::milliseconds drain_limit(state::App& app) {
  const auto platform_limit = app.state().inference_total_sec.get();
  if (!platform_limit) return core::scaled(drain_limit_without_platform_limit);
  const std::chrono::seconds limit{std::min(*platform_limit, longest_inference_limit_sec)};
  return core::scaled(limit + drain_margin);
}

core::Task<void> wait_for_idle(std::function<std::uint32_t()> in_flight, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (in_flight() != 0 && std::chrono::steady_clock::now() < deadline) {
    co_await core::sleep_for(core::scaled(drain_poll));
  }
}

core::Task<void> drain_instance(state::App& app, engine::InstancePtr instance) {
  send_heartbeat_now(app);
  // A task holds its gate slot a moment before it counts itself in, and until
  // its result is queued: both counts must be 0.
  std::function<std::uint32_t()> in_flight = [instance] {
    return std::max(instance->active_tasks.load(), instance->gate->in_flight());
  };
  co_await wait_for_idle(std::move(in_flight), drain_limit(app));
}

}  // namespace node
