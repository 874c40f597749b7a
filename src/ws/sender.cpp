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
// deregister) and the close frame get this long; then the socket is shut, so
// a peer that stopped reading cannot keep the connection open.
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

 private:
  struct Shared : std::enable_shared_from_this<Shared> {
    Shared(asio::any_io_executor executor, const ConnectionPtr& connection)
        : timer(std::move(executor)), connection(connection) {}
    void arm() {
      if (finished) return;
      timer.expires_after(core::scaled(2s));
      timer.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
        if (ec || self->finished) return;
        auto open = self->connection.lock();
        if (!open) return;
        logger()->warn("WS flush before close timed out, dropping the connection");
        open->shut_down();
      });
    }
    asio::steady_timer timer;
    std::weak_ptr<Connection> connection;
    bool finished = false;
  };
  std::shared_ptr<Shared> shared_;
};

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

core::Task<void> ws_writer_task(OutboundReceiver receiver, ConnectionPtr connection) {
  auto executor = co_await asio::this_coro::executor;
  FlushDeadline deadline{executor, connection};
  receiver.on_close(deadline.starter());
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
