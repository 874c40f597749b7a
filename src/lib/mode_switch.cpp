#include "lib/mode_switch.h"

#include <nlohmann/json.hpp>

#include <algorithm>

#include "config/config.h"
#include "core/log.h"
#include "engine/engine.h"
#include "lib/restart.h"
#include "node/messages.h"
#include "state/app.h"
#include "lib/log.h"

namespace lib {

namespace {

std::string_view mode_text(bool full) { return full ? "full" : "idle"; }

void persist_mode(state::App& app, bool full) {
  app.state().config.with([&](config::Config& c) {
    c.concurrencyMode = std::string(mode_text(full));
    // The running client goes on with the new mode whatever the save gives.
    config::save_config(app.folders(), c);
  });
}

// Only the gate changes when the mode keeps the slot count the engine runs.
void resize_gate(engine::EngineInstance& instance, const RestartContext& context) {
  instance.gate->set_capacity(std::max<std::uint32_t>(context.gate, 1));  // wakes waiters when it grew
  instance.effective_concurrency.store(context.gate);
  logger()->info("模式切换仅调闸门: model={} -np={} 不变, gate={}", instance.model_name, context.np, context.gate);
}

// One llama instance after another; a restart ends before the next begins.
core::Task<void> resize_llama_instances(state::App& app, bool full) {
  const auto mode = full ? state::ConcurrencyMode::full : state::ConcurrencyMode::idle;
  const auto instances = engine::list_instances(app);
  for (const auto& instance : instances) {
    if (instance->kind != engine::EngineKind::llama) continue;
    auto context = co_await build_mode_restart_context(app, mode, instance);
    if (!context) continue;  // no cached architecture: nothing to size it by
    const std::uint32_t running = instance->np.load();
    if (context->np == running) {
      resize_gate(*instance, *context);
      continue;
    }
    logger()->info("模式切换需重启实例: model={} -np {} -> {}，关闸排空中...", instance->model_name, running,
                   context->np);
    co_await restart_instance(app, instance, std::move(*context));
  }
}

}  // namespace

core::Task<void> switch_concurrency_mode(state::App& app, bool full) {
  auto& st = app.state();
  // The tray and the page may switch at once; one after the other, no engine
  // is restarted by two switches together.
  auto serial = co_await st.mode_switch_lock.lock();
  if (st.concurrency_full.get() == full) co_return;
  st.concurrency_full.set(full);
  persist_mode(app, full);
  logger()->info("挂机模式切换: {}", mode_text(full));
  app.emit("concurrency-mode-changed", nlohmann::json{{"mode", mode_text(full)}});
  co_await resize_llama_instances(app, full);
  node::send_heartbeat_now(app);
}

}  // namespace lib
