/*
 * Reports on the node connection and ends it, working on the sender and task taken from the shared
 * state's slots.
 */
#include "state/app.h"
#include "ws/ws.h"

namespace ws {

bool ws_connected(state::App& app) { return static_cast<bool>(app.state().ws_sender.get()); }

bool ws_client_running(state::App& app) { return app.state().ws_task.get().is_running(); }

bool ws_send_if_connected(state::App& app, const std::string& text) {
  auto sender = app.state().ws_sender.get();
  return sender && sender->push(text);
}

void close_node_connection(state::App& app) {
  auto& s = app.state();
  auto sender = s.ws_sender.exchange(nullptr);
  // If this is the last reference, the queue closes and runs its callbacks here.
  sender.reset();  // outside the slot's lock
  auto loop = s.ws_task.exchange({});
  if (loop.valid()) loop.abort();
}

}  // namespace ws
