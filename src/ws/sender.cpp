#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include "core/log.h"
#include "core/timing.h"
#include "state/app.h"
#include "ws/ws.h"
#include "ws/log.h"

namespace ws {

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;


// Once the queue has closed (the node goes offline), what is left in it (the
// results and the deregister; behind a full queue, token frames go) and the close
// frame may take as long as the peer keeps reading: the socket is shut only
// when it has taken no byte for the connection's own time limit, so a peer
// that stopped reading cannot keep the connection open, while one that falls
// behind for a few seconds still gets every result.
class FlushDeadline {
 public:
  FlushDeadline(asio::any_io_executor executor, const ConnectionPtr& connection)
      : shared_(std::make_shared<Shared>(executor, connection)) {}
  FlushDeadline(const FlushDeadline&) = delete;
  FlushDeadline& operator=(const FlushDeadline&) = delete;
  // The writer's frame goes on the connection's executor, as the timer needs.
  ~FlushDeadline() {
    shared_->finished = true;
    shared_->timer.cancel();
  }

  // Starts the deadline when the queue closes; may be called from any thread.
  std::function<void()> starter() const {
    return [shared = shared_] { asio::post(shared->timer.get_executor(), [shared] { shared->arm(); }); };
  }

  // A write went through: the peer still reads. On the connection's executor.
  void progressed() {
    if (shared_->armed) shared_->arm();
  }

 private:
  struct Shared : std::enable_shared_from_this<Shared> {
    Shared(asio::any_io_executor executor, const ConnectionPtr& connection)
        : timer(std::move(executor)), connection(connection) {}
    void arm() {
      if (finished) return;
      auto open = connection.lock();
      if (!open) return;
      armed = true;
      sent_at_arm = open->bytes_sent();
      timer.expires_after(connect_time_limit());
      timer.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
        if (ec || self->finished) return;
        auto open = self->connection.lock();
        if (!open) return;
        if (open->bytes_sent() != self->sent_at_arm) {
          self->arm();  // slow, but still reading
          return;
        }
        logger()->warn("WS flush before close timed out, dropping the connection");
        open->shut_down();
      });
    }
    asio::steady_timer timer;
    std::weak_ptr<Connection> connection;
    std::uint64_t sent_at_arm = 0;
    bool armed = false;
    bool finished = false;
  };
  std::shared_ptr<Shared> shared_;
};

// How long a token frame waits for room in a full queue before it is queued
// anyway: its stream is held up meanwhile, but none of its pieces is lost.
std::chrono::milliseconds stream_wait_limit() { return core::scaled(10s); }

}  // namespace

void set_ws_status(state::App& app, state::WsStatus status) {
  app.state().ws_status.set(status);
  app.emit("ws-status-changed", nlohmann::json{{"status", std::string(state::to_text(status))}});
}

bool ws_send(state::App& app, std::string text) {
  // A copy, so the slot's lock is not held while pushing; if the slot was
  // emptied meanwhile, dropping this copy is what closes the queue.
  auto sender = app.state().ws_sender.get();
  if (!sender) {
    logger()->warn("WS not connected, drop message");
    return false;
  }
  return sender->push(std::move(text));
}

bool ws_send_stream(state::App& app, std::string text, std::string* spare) {
  auto sender = app.state().ws_sender.get();
  if (!sender) {
    logger()->warn("WS not connected, drop message");
    return false;
  }
  // An io thread must never block: a chat stream on the lane is held by the
  // queue's brake instead (see ws_stream_brake); other engines deliver their
  // pieces on the blocking pool, where the wait holds their stream.
  const bool may_wait = !app.runtime().on_io_thread();
  return sender->push_stream(std::move(text), may_wait ? stream_wait_limit() : std::chrono::milliseconds{0}, spare);
}

std::shared_ptr<core::http::StreamBrake> ws_stream_brake(state::App& app) {
  auto sender = app.state().ws_sender.get();
  return sender ? sender->brake() : nullptr;
}

core::Task<void> ws_writer_task(OutboundReceiver receiver, ConnectionPtr connection) {
  auto executor = co_await asio::this_coro::executor;
  const auto log = logger();  // once: the registry lookup takes a lock
  FlushDeadline deadline{executor, connection};
  receiver.on_close(deadline.starter());
  for (;;) {
    auto batch = co_await receiver.next_batch();
    if (!batch) break;
    if (log->should_log(spdlog::level::debug)) {
      for (const auto& text : *batch) log->debug("WS >>> {}", text);
    }
    const bool written = co_await connection->write_texts(*batch);
    receiver.recycle(*batch);
    if (!written) {
      // The reader would otherwise wait on a connection nobody can write to.
      connection->shut_down();
      co_return;
    }
    deadline.progressed();
  }
  co_await connection->close();
}

}  // namespace ws
