// The node WebSocket over Beast, plain (loopback only) or over TLS. This is
// the one translation unit with Beast's WebSocket and TLS stream types: it is
// expensive to compile, so nothing else includes them.

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <fmt/format.h>
#include <openssl/ssl.h>

#include "ws/connection.h"
#include "ws/url.h"

namespace ws {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// A read that ignores the reading task's cancellation (see Connection::read).
auto uncancelled() { return asio::bind_cancellation_slot(asio::cancellation_slot(), use_tuple); }

// Sits between the WebSocket layer and the socket (or TLS) and gathers what
// the WebSocket layer writes, so that many messages leave in one socket
// write: the writer puts a whole batch in with synchronous writes (they only
// copy) and then awaits one flush. Frames Beast sends by itself (a pong, the
// close) join the next flush. At most one write to the socket is in flight,
// so frames never interleave. All of it runs on the connection's strand.
template <class Inner>
class CoalescingStream {
 public:
  using next_layer_type = Inner;
  using executor_type = typename Inner::executor_type;

  template <class... Args>
  explicit CoalescingStream(Args&&... args) : inner_(std::forward<Args>(args)...), out_(std::make_shared<Outbox>()) {}

  Inner& next_layer() { return inner_; }
  const Inner& next_layer() const { return inner_; }
  executor_type get_executor() { return inner_.get_executor(); }
  // A flush in flight keeps the owner (the connection) alive until it ends.
  void set_owner(std::weak_ptr<void> owner) { owner_ = std::move(owner); }
  // Bytes the socket has taken so far.
  std::uint64_t bytes_accepted() const { return out_->accepted; }

  template <class Buffers>
  std::size_t read_some(const Buffers& buffers, beast::error_code& ec) {
    return inner_.read_some(buffers, ec);
  }
  template <class Buffers>
  std::size_t read_some(const Buffers& buffers) {
    return inner_.read_some(buffers);
  }
  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return inner_.async_read_some(buffers, std::forward<Token>(token));
  }

  // Only copies; the bytes go with the next flush.
  template <class Buffers>
  std::size_t write_some(const Buffers& buffers, beast::error_code& ec) {
    ec = out_->failed;
    return ec ? 0 : append(buffers);
  }
  template <class Buffers>
  std::size_t write_some(const Buffers& buffers) {
    beast::error_code ec;
    const std::size_t n = write_some(buffers, ec);
    if (ec) throw beast::system_error{ec};
    return n;
  }

  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(beast::error_code, std::size_t)>(
        [this](auto handler, const Buffers& data) {
          beast::error_code ec = out_->failed;
          const std::size_t n = ec ? 0 : append(data);
          if (!ec) start_flush();
          auto executor = asio::get_associated_executor(handler, get_executor());
          asio::post(executor, beast::bind_front_handler(std::move(handler), ec, n));
        },
        token, buffers);
  }

  // Completes once everything written so far has reached the socket, with
  // the error of a failed socket write.
  template <class Token>
  auto async_flush(Token&& token) {
    return asio::async_initiate<Token, void(beast::error_code)>(
        [this](auto handler) {
          if (out_->failed || (!out_->flushing && out_->pending.empty())) {
            auto executor = asio::get_associated_executor(handler, get_executor());
            asio::post(executor, beast::bind_front_handler(std::move(handler), out_->failed));
            return;
          }
          out_->waiters.emplace_back(std::move(handler));
          start_flush();
        },
        token);
  }

 private:
  struct Outbox {
    std::string pending;
    std::string writing;
    std::size_t written = 0;         // of writing
    std::uint64_t accepted = 0;      // by the socket, ever
    bool flushing = false;
    beast::error_code failed;
    std::vector<asio::any_completion_handler<void(beast::error_code)>> waiters;
  };

  template <class Buffers>
  std::size_t append(const Buffers& buffers) {
    const std::size_t n = beast::buffer_bytes(buffers);
    const std::size_t at = out_->pending.size();
    out_->pending.resize(at + n);
    asio::buffer_copy(asio::buffer(out_->pending.data() + at, n), buffers);
    return n;
  }

  void start_flush() {
    auto out = out_;
    if (out->flushing || out->failed) return;
    if (out->pending.empty()) {
      auto waiters = std::move(out->waiters);
      out->waiters.clear();
      for (auto& waiter : waiters) std::move(waiter)(beast::error_code{});
      return;
    }
    out->flushing = true;
    out->writing.clear();
    out->writing.swap(out->pending);
    out->written = 0;
    write_more(out, owner_.lock());
  }

  // One write_some at a time, so what the socket has taken is known
  // (bytes_accepted) while a large flush waits for a slow peer.
  void write_more(const std::shared_ptr<Outbox>& out, std::shared_ptr<void> keep) {
    auto rest = asio::buffer(out->writing.data() + out->written, out->writing.size() - out->written);
    inner_.async_write_some(rest, [this, out, keep = std::move(keep)](beast::error_code ec, std::size_t n) mutable {
      out->written += n;
      out->accepted += n;
      if (ec) {
        out->flushing = false;
        out->failed = ec;
        auto waiters = std::move(out->waiters);
        out->waiters.clear();
        for (auto& waiter : waiters) std::move(waiter)(ec);
        return;
      }
      if (!keep) {  // the connection is going; nobody waits
        out->flushing = false;
        return;
      }
      if (out->written < out->writing.size()) {
        write_more(out, std::move(keep));
        return;
      }
      out->flushing = false;
      start_flush();
    });
  }

  Inner inner_;
  std::shared_ptr<Outbox> out_;
  std::weak_ptr<void> owner_;
};

template <class Inner>
void teardown(beast::role_type role, CoalescingStream<Inner>& stream, beast::error_code& ec) {
  using beast::websocket::teardown;
  teardown(role, stream.next_layer(), ec);
}

// The close frame is still in the outbox when Beast tears the stream down.
template <class Inner, class Handler>
void async_teardown(beast::role_type role, CoalescingStream<Inner>& stream, Handler&& handler) {
  stream.async_flush([&stream, role, handler = std::forward<Handler>(handler)](beast::error_code) mutable {
    using beast::async_teardown;
    using beast::websocket::async_teardown;
    async_teardown(role, stream.next_layer(), std::move(handler));
  });
}

using PlainStream = CoalescingStream<beast::tcp_stream>;
using TlsStream = CoalescingStream<ssl::stream<beast::tcp_stream>>;

template <class NextLayer>
class BeastConnection final : public Connection {
 public:
  // `keep` holds what the stream borrows (the TLS context) for as long as it lives.
  template <class... Args>
  explicit BeastConnection(std::shared_ptr<void> keep, Args&&... args)
      : keep_(std::move(keep)), ws_(std::forward<Args>(args)...) {}

  websocket::stream<NextLayer>& stream() { return ws_; }

  core::Task<InboundFrame> read() override {
    buffer_.clear();
    auto token = uncancelled();
    auto [ec, bytes] = co_await ws_.async_read(buffer_, token);
    (void)bytes;
    if (!ec) {
      if (!ws_.got_text()) co_return InboundFrame{InboundFrame::Kind::other, {}, {}};
      co_return InboundFrame{InboundFrame::Kind::text, beast::buffers_to_string(buffer_.data()), {}};
    }
    if (ec == websocket::error::closed) {
      InboundFrame frame{InboundFrame::Kind::closed, {}, {}};
      const auto& reason = ws_.reason();
      if (reason.code != websocket::close_code::none) {
        frame.close_code = static_cast<std::uint16_t>(reason.code);
        frame.text = std::string(reason.reason.data(), reason.reason.size());
      }
      co_return frame;
    }
    if (ec == asio::error::eof || ec == beast::http::error::end_of_stream) {
      co_return InboundFrame{InboundFrame::Kind::ended, {}, {}};
    }
    co_return InboundFrame{InboundFrame::Kind::failed, ec.message(), {}};
  }

  core::Task<bool> write_text(std::string text) override {
    std::vector<std::string> one;
    one.push_back(std::move(text));
    co_return co_await write_texts(one);
  }

  core::Task<bool> write_texts(const std::vector<std::string>& texts) override {
    ws_.text(true);
    beast::error_code ec;
    for (const auto& text : texts) {
      ws_.write(asio::buffer(text), ec);  // into the outbox
      if (ec) co_return false;
    }
    auto [flush_ec] = co_await ws_.next_layer().async_flush(use_tuple);
    co_return !flush_ec;
  }

  std::uint64_t bytes_sent() const override { return ws_.next_layer().bytes_accepted(); }

  core::Task<void> close() override {
    auto [ec] = co_await ws_.async_close(websocket::close_code::normal, use_tuple);
    (void)ec;
  }

  void shut_down() override {
    auto& layer = beast::get_lowest_layer(ws_);
    beast::error_code ignored;
    layer.socket().shutdown(tcp::socket::shutdown_both, ignored);
    layer.close();
  }

 private:
  std::shared_ptr<void> keep_;
  websocket::stream<NextLayer> ws_;
  beast::flat_buffer buffer_;
};

bool is_ip_literal(const std::string& host) {
  beast::error_code ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

// Cuts the attempt off when the time limit passes: cancels the name lookup
// and closes the socket, so whichever step is pending fails at once.
struct Deadline {
  std::shared_ptr<tcp::resolver> resolver;
  std::weak_ptr<Connection> connection;
  bool fired = false;
  bool done = false;
};

template <class NextLayer>
core::Task<core::Result<ConnectionPtr>> open_on(asio::any_io_executor executor, const WsUrl& url,
                                               const ConnectTarget& target, std::shared_ptr<ssl::context> tls) {
  constexpr bool secure = std::is_same_v<NextLayer, TlsStream>;
  std::shared_ptr<BeastConnection<NextLayer>> conn;
  if constexpr (secure) {
    conn = std::make_shared<BeastConnection<NextLayer>>(tls, executor, *tls);
  } else {
    conn = std::make_shared<BeastConnection<NextLayer>>(nullptr, executor);
  }
  auto& ws = conn->stream();
  ws.next_layer().set_owner(conn);

  auto deadline_state = std::make_shared<Deadline>();
  deadline_state->resolver = std::make_shared<tcp::resolver>(executor);
  deadline_state->connection = conn;
  asio::steady_timer deadline{executor, target.time_limit};
  deadline.async_wait([state = deadline_state](const beast::error_code& ec) {
    if (ec || state->done) return;
    state->fired = true;
    state->resolver->cancel();
    if (auto c = state->connection.lock()) c->shut_down();
  });
  auto fail = [&](const beast::error_code& ec, std::string extra = {}) -> core::Error {
    deadline_state->done = true;
    if (deadline_state->fired) {
      return core::Error{fmt::format("connect timed out after {} ms", target.time_limit.count())};
    }
    return core::Error{ec.message() + extra};
  };

  auto [resolve_ec, endpoints] = co_await deadline_state->resolver->async_resolve(url.host, std::to_string(url.port), use_tuple);
  if (resolve_ec) co_return fail(resolve_ec);
  auto [connect_ec, endpoint] = co_await beast::get_lowest_layer(ws).async_connect(endpoints, use_tuple);
  (void)endpoint;
  if (connect_ec) co_return fail(connect_ec);
  // Frames leave in batches already; a small one (a token, a result) must
  // not wait for the peer's acknowledgement of the one before.
  beast::error_code nodelay_ec;
  beast::get_lowest_layer(ws).socket().set_option(tcp::no_delay(true), nodelay_ec);

  if constexpr (secure) {
    auto& tls_stream = ws.next_layer().next_layer();
    if (!is_ip_literal(url.host) && !SSL_set_tlsext_host_name(tls_stream.native_handle(), url.host.c_str())) {
      deadline_state->done = true;
      co_return core::Error{"TLS set-up failed: server name not accepted"};
    }
    tls_stream.set_verify_mode(ssl::verify_peer);
    tls_stream.set_verify_callback(ssl::host_name_verification(url.host));
    auto [tls_ec] = co_await tls_stream.async_handshake(ssl::stream_base::client, use_tuple);
    if (tls_ec) co_return fail(tls_ec);
  }

  // The same limit bounds the closing handshake later; no idle limit, no pings.
  websocket::stream_base::timeout limits{};
  limits.handshake_timeout = target.time_limit;
  limits.idle_timeout = websocket::stream_base::none();
  limits.keep_alive_pings = false;
  ws.set_option(limits);
  websocket::response_type response;
  response.result(0u);  // stays 0 unless an answer to the upgrade arrives
  auto [upgrade_ec] = co_await ws.async_handshake(response, url.host_header(), url.target, use_tuple);
  if (upgrade_ec) {
    std::string status;
    if (response.result_int() != 0) status = fmt::format(" (HTTP {})", response.result_int());
    co_return fail(upgrade_ec, status);
  }
  deadline_state->done = true;
  deadline.cancel();
  co_return ConnectionPtr{conn};
}

}  // namespace

core::Task<core::Result<ConnectionPtr>> open_connection(ConnectTarget target) {
  auto url = parse_ws_url(target.url);
  if (!url) co_return core::Error{"not a ws:// or wss:// URL"};
  if (!url->secure && !is_loopback_host(url->host)) {
    // The token would cross the network in the clear.
    co_return core::Error{"plain ws:// is only allowed to a loopback host"};
  }
  auto executor = co_await asio::this_coro::executor;
  std::shared_ptr<ssl::context> tls;
  if (url->secure) {
    try {
      tls = std::make_shared<ssl::context>(ssl::context::tls_client);
      tls->set_default_verify_paths();
      if (!target.ca_file.empty()) tls->load_verify_file(target.ca_file);
    } catch (const std::exception& e) {
      co_return core::Error{fmt::format("TLS set-up failed: {}", e.what())};
    }
    co_return co_await open_on<TlsStream>(executor, *url, target, std::move(tls));
  }
  co_return co_await open_on<PlainStream>(executor, *url, target, nullptr);
}

}  // namespace ws
