#include <algorithm>
#include <array>
#include <optional>

#include <boost/asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include "core/log.h"
#include "core/timing.h"
#include "state/app.h"
#include "ws/url.h"
#include "ws/ws.h"
#include "ws/log.h"

namespace ws {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using state::WsStatus;

namespace {

constexpr std::array<std::chrono::seconds, 5> reconnect_delays{5s, 10s, 20s, 40s, 60s};

// The token of this attempt, from the node; none ends the loop.
core::Task<std::optional<std::string>> token_for_attempt(const NodeHandlers& handlers) {
  if (!handlers.on_connecting) co_return std::nullopt;
  auto token = handlers.on_connecting();
  co_return co_await std::move(token);
}

// The writer of a connection that is not started yet. If the loop is aborted
// before it starts it (say, during the configuration refresh), the writer is
// started anyway, so what was queued (a deregister) still goes out.
class PendingWriter {
 public:
  PendingWriter(state::App& app, asio::any_io_executor executor, OutboundReceiver receiver, ConnectionPtr connection)
      : app_(app), runtime_(app.runtime()), executor_(std::move(executor)), receiver_(std::move(receiver)),
        connection_(std::move(connection)) {}
  PendingWriter(const PendingWriter&) = delete;
  PendingWriter& operator=(const PendingWriter&) = delete;
  ~PendingWriter() {
    // Not while the runtime itself is going away (frames destroyed at exit).
    if (receiver_ && !runtime_.context().stopped()) start();
  }

  core::TaskHandle start() {
    auto receiver = std::move(*receiver_);
    receiver_.reset();
    auto writer = runtime_.spawn_on(executor_, ws_writer_task(std::move(receiver), connection_), "ws writer");
    app_.state().ws_writer_task.set(writer);
    return writer;
  }

 private:
  state::App& app_;
  core::Runtime& runtime_;
  asio::any_io_executor executor_;
  std::optional<OutboundReceiver> receiver_;
  ConnectionPtr connection_;
};

enum class ConnectionEnd { short_lived, long_lived, aborted };

// Empties the sender slot, at the connection's end however it ends, only
// while the slot still holds this connection's queue. A stop that came while
// the connection opened may have emptied the slot before the queue was put
// there: then only this releases it, and the writer, its queue sent, closes
// the connection instead of holding it open for nobody.
class OwnSenderRelease {
 public:
  OwnSenderRelease(state::App& app, std::weak_ptr<OutboundQueue> own) : app_(app), own_(std::move(own)) {}
  OwnSenderRelease(const OwnSenderRelease&) = delete;
  OwnSenderRelease& operator=(const OwnSenderRelease&) = delete;
  ~OwnSenderRelease() { (*this)(); }
  void operator()() const {
    app_.state().ws_sender.with([&](std::shared_ptr<OutboundQueue>& slot) {
      if (slot && slot == own_.lock()) slot.reset();
    });
  }

 private:
  state::App& app_;
  std::weak_ptr<OutboundQueue> own_;
};

// One established connection, from "WS connected" to the disconnect handling.
core::Task<ConnectionEnd> run_connection(state::App& app, ConnectionPtr connection, const NodeHandlers& handlers) {
  logger()->info("WS connected");
  const auto connected_at = std::chrono::steady_clock::now();
  set_ws_status(app, WsStatus::connected);

  auto executor = co_await asio::this_coro::executor;
  auto channel = make_outbound_queue(executor);
  std::weak_ptr<OutboundQueue> own_sender = channel.sender;
  app.state().ws_sender.set(std::move(channel.sender));

  const OwnSenderRelease release_own_sender{app, own_sender};
  PendingWriter pending{app, executor, std::move(channel.receiver), connection};
  if (handlers.on_connected) {
    auto connected = handlers.on_connected();  // what it sends waits in the queue: no writer runs yet
    co_await std::move(connected);
  }
  core::TaskHandle writer = pending.start();

  for (;;) {
    auto frame = co_await connection->read();
    // An aborted loop stops here and touches no shared state: a newer loop
    // may own it by now. (The read itself outlives an abort, see Connection.)
    auto cancellation = co_await asio::this_coro::cancellation_state;
    if (cancellation.cancelled() != asio::cancellation_type::none) {
      // A stop that came while this connection opened said "disconnected"
      // before it said "connected"; with the node stopped no newer loop runs.
      if (app.state().user_stopped.get()) set_ws_status(app, WsStatus::disconnected);
      co_return ConnectionEnd::aborted;
    }
    if (frame.kind == InboundFrame::Kind::text) {
      logger()->debug("WS <<< {}", frame.text);
      if (handlers.on_message) {
        auto handled = handlers.on_message(std::move(frame.text));
        co_await std::move(handled);
      }
      continue;
    }
    if (frame.kind == InboundFrame::Kind::other) continue;
    if (frame.kind == InboundFrame::Kind::closed && frame.close_code) {
      logger()->warn("WS closed by server: code={} reason={}", *frame.close_code, frame.text);
    } else if (frame.kind == InboundFrame::Kind::failed) {
      logger()->warn("WS error: {}", frame.text);
    }
    break;
  }

  writer.abort();
  release_own_sender();
  const bool long_lived = std::chrono::steady_clock::now() - connected_at >= long_lived_connection();
  set_ws_status(app, WsStatus::disconnected);
  // Twice on purpose, not a leftover: the end of a connection publishes
  // "disconnected" twice (set_ws_status, then this direct emit), and what
  // listens for it expects that pair. The page only stores the value, so the
  // repeat changes nothing there.
  app.emit("ws-status-changed", nlohmann::json{{"status", std::string(state::to_text(WsStatus::disconnected))}});
  logger()->info("WS disconnected");
  co_return long_lived ? ConnectionEnd::long_lived : ConnectionEnd::short_lived;
}

}  // namespace

std::chrono::seconds reconnect_delay(std::uint64_t attempt) {
  return reconnect_delays[std::min<std::uint64_t>(attempt, reconnect_delays.size() - 1)];
}

std::chrono::milliseconds long_lived_connection() { return core::scaled(30s); }

std::chrono::milliseconds connect_time_limit() { return core::scaled(30s); }

namespace {

// True when the node was stopped, or this loop aborted, while it waited.
core::Task<bool> stopped_meanwhile(state::App& app) {
  const auto cancellation = co_await asio::this_coro::cancellation_state;
  co_return app.state().user_stopped.get() || cancellation.cancelled() != asio::cancellation_type::none;
}

}  // namespace

core::Task<void> ws_client_loop(state::App& app, Connector connect, NodeHandlers handlers) {
  std::uint64_t reconnect_attempt = 0;
  for (;;) {
    if (app.state().user_stopped.get()) co_return;
    set_ws_status(app, WsStatus::connecting);
    auto token = co_await token_for_attempt(handlers);
    if (!token) {
      set_ws_status(app, WsStatus::disconnected);
      co_return;
    }

    ConnectTarget target{node_url(app.settings().ws_url, *token), app.settings().ca_file, connect_time_limit()};
    auto attempt = connect(std::move(target));
    auto opened = co_await std::move(attempt);
    if (!opened) {
      logger()->warn("WS connect failed: {}", opened.error().text);
      set_ws_status(app, WsStatus::disconnected);
    } else if (co_await stopped_meanwhile(app)) {
      co_return;  // the connection closes unused: a stop came while it opened
    } else {
      auto end = co_await run_connection(app, std::move(*opened), handlers);
      if (end == ConnectionEnd::aborted) co_return;
      if (end == ConnectionEnd::long_lived) reconnect_attempt = 0;
    }

    if (app.state().user_stopped.get()) co_return;
    const auto delay = reconnect_delay(reconnect_attempt);
    logger()->info("WS reconnecting in {}s (attempt {})", delay.count(), reconnect_attempt + 1);
    ++reconnect_attempt;
    co_await core::sleep_for(core::scaled(delay));
  }
}

core::Task<bool> wait_for_writer_end(state::App& app, std::chrono::milliseconds limit) {
  const auto writer = app.state().ws_writer_task.get();
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (writer.is_running() && std::chrono::steady_clock::now() < deadline) co_await core::sleep_for(10ms);
  co_return !writer.is_running();
}

bool start_ws_client(state::App& app, NodeHandlers handlers) {
  return app.state().ws_task.with([&](core::TaskHandle& handle) {
    if (handle.is_running()) return false;
    // On a lane of its own, off the lane where the engine streams are read:
    // the writer sends token frames while the next ones are being read, and
    // a chat task starts here, where its frame was read (see task intake).
    auto& runtime = app.runtime();
    handle = runtime.spawn_on(runtime.connection_lane(), ws_client_loop(app, open_connection, std::move(handlers)),
                              "ws client loop");
    return true;
  });
}

}  // namespace ws
