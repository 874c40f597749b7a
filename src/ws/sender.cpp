#include <nlohmann/json.hpp>

#include "core/log.h"
#include "state/app.h"
#include "ws/ws.h"

namespace ws {

namespace {
auto logger() { return core::logger("app_lib::ws"); }
}  // namespace

void set_ws_status(state::App& app, state::WsStatus status) {
  app.state().ws_status.set(status);
  app.emit("ws-status-changed", nlohmann::json{{"status", std::string(state::to_text(status))}});
}

void ws_send(state::App& app, std::string text) {
  // A copy, so the slot's lock is not held while pushing; if the slot was
  // emptied meanwhile, dropping this copy is what closes the queue.
  auto sender = app.state().ws_sender.get();
  if (!sender) {
    logger()->warn("WS not connected, drop message");
    return;
  }
  sender->push(std::move(text));
}

core::Task<void> ws_writer_task(OutboundReceiver receiver, ConnectionPtr connection) {
  for (;;) {
    auto text = co_await receiver.next();
    if (!text) break;
    logger()->debug("WS >>> {}", *text);
    const bool written = co_await connection->write_text(std::move(*text));
    if (!written) {
      // The reader would otherwise wait on a connection nobody can write to.
      connection->shut_down();
      co_return;
    }
  }
  co_await connection->close();
}

}  // namespace ws
