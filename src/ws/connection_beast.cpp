// The node WebSocket over Beast, plain (loopback only) or over TLS. This is
// the one translation unit with Beast's WebSocket and TLS stream types: it is
// expensive to compile, so nothing else includes them.

#include <memory>
#include <string>
#include <utility>

#include <boost/asio/as_tuple.hpp>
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

using PlainStream = beast::tcp_stream;
using TlsStream = ssl::stream<beast::tcp_stream>;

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
    ws_.text(true);
    auto [ec, bytes] = co_await ws_.async_write(asio::buffer(text), use_tuple);
    (void)bytes;
    co_return !ec;
  }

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

  if constexpr (secure) {
    auto& tls_stream = ws.next_layer();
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
