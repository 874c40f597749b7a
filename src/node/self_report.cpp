/*
 * Waits by polling for the WebSocket connection, then reports one freshly loaded model. Identity
 * and probe result are checked after the connection is up, not at the start, because both can
 * change during the wait.
 */
#include "node/self_report.h"

#include "core/log.h"
#include "core/timing.h"
#include "engine/engine.h"
#include "node/messages.h"
#include "state/app.h"
#include "node/log.h"

namespace node {

core::Task<void> self_report_loaded(state::App& app, engine::InstancePtr instance) {
  auto& st = app.state();
  // The reference stays valid across the sleeps because the coroutine's own parameter keeps the
  // instance alive.
  const auto& model = instance->model_name;
  const auto deadline = std::chrono::steady_clock::now() + core::scaled(self_report_wait);
  for (;;) {
    const auto status = st.ws_status.get();
    if (st.user_stopped.get()) co_return;
    if (status == state::WsStatus::connected) {
      if (engine::get_instance(app, model) != instance) {
        // Unloaded (or replaced) while we waited: announcing it would put a
        // model into the pool that is not there.
        logger()->warn("模型已卸载，放弃并行首载自报 loaded: model={}", model);
      } else if (instance->self_probe_failed.load()) {
        logger()->warn("自检失败，放弃并行首载自报 loaded: model={}", model);
      } else {
        logger()->info("并行首载自报 loaded: model={}", model);
        send_model_status(app, model, "loaded");
      }
      // Sent even when the "loaded" report was dropped, but not after a timeout or a user stop.
      send_heartbeat_now(app);
      co_return;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      logger()->warn("等待 WS 就绪超时，放弃自报 loaded（等重连 ACK 重放）: model={}", model);
      co_return;
    }
    co_await core::sleep_for(self_report_poll);
  }
}

}  // namespace node
