#pragma once

// The node WebSocket: the client loop that keeps it open, the outbound queue
// every node message goes through, and the connection status.
//
//   ws::start_ws_client(app, handlers);    // after a model load; false when running
//   ws::ws_send(app, message_text);        // from any thread; never waits
//   ws::ws_send_stream(app, token_frame);  // may wait while the queue is full
//
// Exactly one loop runs (start_ws_client); per connection there is one queue
// and one writer. Nothing queued crosses a reconnect.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "core/result.h"
#include "core/runtime.h"
#include "state/types.h"
#include "ws/connection.h"
#include "ws/outbound_queue.h"

namespace state { class App; }

namespace ws {

// Stores the status and emits "ws-status-changed" {"status": text}, also
// when the value did not change.
void set_ws_status(state::App& app, state::WsStatus status);

// Queues one outbound text on the current connection. With no connection it
// is dropped with the warning "WS not connected, drop message"; after the
// writer has ended it is dropped silently. True when it was queued.
bool ws_send(state::App& app, std::string text);

// Queues one token frame. While the queue is over its bound, a caller off
// the io threads (an engine's stream) waits for room, at most 10 s (scaled);
// on an io thread it never waits. Token frames still queued when the
// connection is given up over a full queue are dropped; results and
// reports never are. `spare`, when given, receives emptied storage for the
// caller's next frame (see OutboundQueue::push_stream).
bool ws_send_stream(state::App& app, std::string text, std::string* spare = nullptr);

// The node connection's slot, for the modules that only ask about it or end
// it (ws/slot.cpp). Connected: a connection's queue is in place (its
// register answered or not).
bool ws_connected(state::App& app);
// The client loop runs: connecting, connected or waiting to reconnect.
bool ws_client_running(state::App& app);
// Queues one text on the current connection; false without one, and no
// warning logged (the caller keeps the text).
bool ws_send_if_connected(state::App& app, const std::string& text);
// Ends the node connection: empties the slot (the writer still sends what
// the queue holds, then closes) and aborts the client loop.
void close_node_connection(state::App& app);

// What holds an engine stream that feeds token frames on an io thread while
// the outbound queue is full (see OutboundQueue::brake); nothing when not
// connected.
std::shared_ptr<core::http::StreamBrake> ws_stream_brake(state::App& app);

// What the node does with a connection. `on_connecting` yields the token of
// each attempt (none ends the loop); `on_connected` runs once the
// connection's queue is in place, and the writer starts when it has ended
// (what it queued waits till then, also when the loop is aborted meanwhile);
// `on_message` gets each text frame, one at a time.
struct NodeHandlers {
  std::function<core::Task<std::optional<std::string>>()> on_connecting;
  std::function<core::Task<void>()> on_connected;
  std::function<core::Task<void>(std::string text)> on_message;
};

// Starts the client loop unless one is still running (its handle is kept in
// ws_task); true when it started one.
bool start_ws_client(state::App& app, NodeHandlers handlers);

// The client loop: token, connect, the node's on_connected, writer, reading
// and dispatch; reconnects after 5, 10, 20, 40, then 60 s (scaled). Ends when
// the user stopped the node or on_connecting yields no token.
core::Task<void> ws_client_loop(state::App& app, Connector connect, NodeHandlers handlers);

// The writer of one connection: sends the queue's texts in order, whatever
// has gathered since the last write in one go; on a failed write it shuts
// the socket; once the queue is closed and drained it sends the close frame.
// From the moment the queue closes, the socket is shut once it has taken no
// byte for 30 s (scaled, as connect_time_limit). Runs on the connection's
// executor.
core::Task<void> ws_writer_task(OutboundReceiver receiver, ConnectionPtr connection);

// Waits until the writer of the latest connection has ended: what was queued
// before the node went offline (the deregister last) is written and the
// socket closed. At most `limit`; true when it ended (or none ran).
core::Task<bool> wait_for_writer_end(state::App& app, std::chrono::milliseconds limit);

// The wait before reconnect attempt n + 1 (n waits since the last reset):
// 5, 10, 20, 40, then 60 s. Unscaled.
std::chrono::seconds reconnect_delay(std::uint64_t attempt);

// A connection that lasted this long (scaled) starts the back-off afresh;
// also the bound of one connect and handshake, and of a flush without
// progress once the queue has closed.
std::chrono::milliseconds long_lived_connection();
std::chrono::milliseconds connect_time_limit();

}  // namespace ws
