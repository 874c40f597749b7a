#include "lib/mode_switch.h"

#include <nlohmann/json.hpp>

#include "config/config.h"
#include "core/log.h"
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

  node::send_heartbeat_now(app);
}

}  // namespace lib
