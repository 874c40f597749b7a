// The bridge server. The only translation unit with Beast's HTTP and
// WebSocket code, so edits elsewhere never rebuild it; the frames it carries
// are read and written in bridge_frames.cpp.

#include "shell/bridge.h"

#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <future>
#include <list>
#include <optional>
#include <set>
#include <thread>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/log.h"
#include "shell/assets.h"
#include "shell/bridge_frames.h"
#include "shell/bridge_proof.h"
#include "shell/bridge_token.h"
#include "shell/repeated_line.h"

namespace shell {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using nlohmann::json;
using nlohmann::ordered_json;

namespace {

auto bridge_logger() { return core::logger("app_lib::bridge"); }

constexpr auto use_tuple = net::as_tuple(net::use_awaitable);
constexpr std::string_view bridge_path = "/bridge";
constexpr std::string_view bridge_protocol = "velmorastic-bridge";
constexpr std::string_view nonce_prefix = "nonce.";
constexpr std::size_t max_frame_bytes = 1024 * 1024;
constexpr std::size_t max_proof_frame_bytes = 4096;
// Connections that have not proved the token (every plain HTTP one, and a
// WebSocket until its proof): at most this many at once, and none kept
// longer than the lifetime. A page fetches its files and proves itself well
// within both.
constexpr std::size_t max_unproved = 256;
constexpr auto unproved_lifetime = std::chrono::seconds(10);
// When every place is taken, the oldest connection that has had its grace
// and sent no request gives its place up, else the oldest one past the
// longer grace of a request being answered. While none is past its grace
// the next connection waits in the listen queue: a page's request arrives
// there meanwhile, so it is being answered by the time a place frees,
// whereas a flood's idle connection has had its grace and goes.
constexpr auto unproved_grace = std::chrono::milliseconds(250);
// A page's whole request head arrives with its first bytes. One still
// incomplete this long after them is a trickle, and the first to go: its
// bytes buy it no more time than silence.
constexpr auto partial_head_grace = std::chrono::milliseconds(50);
constexpr auto busy_grace = std::chrono::seconds(1);
// Room freed by a connection that ends or proves itself is seen this soon.
constexpr auto room_recheck = std::chrono::milliseconds(50);
// Fewer bytes than a request line waiting unread may be a trickle, not a page.
constexpr std::size_t min_request_bytes = 16;
// A page sends its whole request head at once; a connection still short of
// it this long after its first byte is dropped, so a trickle of bytes holds
// a place no longer than silence does.
constexpr auto request_head_deadline = std::chrono::seconds(2);
// A failed accept for want of descriptors or memory is retried after a pause
// instead of at once, which would spin.
constexpr auto accept_backoff = std::chrono::milliseconds(100);
// A page that stops reading is dropped rather than buffered without end.
constexpr std::size_t max_outbox_bytes = 16 * 1024 * 1024;

// An answer that alone would fill the outbox goes out as a failure of its
// command: one big answer says nothing about whether the page reads.
std::string fitted_answer(const json& id, std::string_view command, bool ok, ordered_json value) {
  std::string text = answer_frame(id, ok, std::move(value));
  if (text.size() <= max_outbox_bytes) return text;
  bridge_logger()->warn("bridge: answer of {} ({} bytes) over the limit, sent as a failure", command, text.size());
  return answer_frame(id, false, fmt::format("应答过大（{} 字节，上限 {} 字节），未送达页面", text.size(), max_outbox_bytes));
}

bool resource_shortage(const beast::error_code& ec) {
  return ec == net::error::no_descriptors || ec == beast::errc::too_many_files_open_in_system ||
         ec == net::error::no_buffer_space || ec == net::error::no_memory;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

struct Session : std::enable_shared_from_this<Session> {
  explicit Session(beast::tcp_stream stream) : ws(std::move(stream)) {}

  // Queues one text frame; writes run one at a time on the bridge thread.
  void send(std::string frame) {
    if (closed) return;
    if (outbox_bytes + frame.size() > max_outbox_bytes) {
      bridge_logger()->warn("bridge: page not reading, connection dropped");
      closed = true;
      beast::get_lowest_layer(ws).socket().close();
      return;
    }
    outbox_bytes += frame.size();
    outbox.push_back(std::move(frame));
    if (!writing) write_next();
  }

  void write_next() {
    writing = true;
    ws.text(true);
    ws.async_write(net::buffer(outbox.front()), [self = shared_from_this()](beast::error_code ec, std::size_t) {
      self->outbox_bytes -= self->outbox.front().size();
      self->outbox.pop_front();
      if (ec) {
        self->closed = true;
        self->outbox.clear();
        self->outbox_bytes = 0;
      }
      if (self->outbox.empty()) {
        self->writing = false;
      } else {
        self->write_next();
      }
    });
  }

  websocket::stream<beast::tcp_stream> ws;
  std::deque<std::string> outbox;
  std::size_t outbox_bytes = 0;
  bool writing = false;
  bool closed = false;
};

}  // namespace

// One connection that has not proved the token yet.
struct Unproved {
  int fd = -1;
  std::chrono::steady_clock::time_point accepted;
  std::chrono::steady_clock::time_point deadline;
  bool busy = false;  // a request is being answered
  bool dropped = false;
  // When the bytes of a request head were first read; none before.
  std::optional<std::chrono::steady_clock::time_point> head_begun;
};
using UnprovedList = std::list<Unproved>;


// A connection's place among the unproved ones, given up when it proves the
// token or ends.
class Admission {
 public:
  Admission(Bridge::Impl* impl, UnprovedList::iterator entry) : impl_(impl), entry_(entry) {}
  Admission(Admission&& other) noexcept : impl_(std::exchange(other.impl_, nullptr)), entry_(other.entry_) {}
  Admission& operator=(Admission&&) = delete;
  ~Admission() { release(); }
  void release();
  void set_busy(bool busy) {
    if (impl_) entry_->busy = busy;
  }
  // The first bytes of a request head are in; the rest is still to come.
  void head_begun() {
    if (impl_) entry_->head_begun = std::chrono::steady_clock::now();
  }
  // The whole head is in: the request is being served.
  void head_complete() {
    if (!impl_) return;
    entry_->head_begun.reset();
    entry_->busy = true;
  }

 private:
  Bridge::Impl* impl_;
  UnprovedList::iterator entry_;
};

struct Bridge::Impl : std::enable_shared_from_this<Impl> {
  // Pending coroutines give their places up as they die with the io context.
  UnprovedList unproved;  // bridge thread only, oldest first
  std::size_t unproved_live = 0;
  // Declared before the rest so it is destroyed after it: pending coroutines die with it.
  net::io_context io{1};
  tcp::acceptor acceptor{io};
  std::uint16_t port = 0;
  std::string token;
  std::string host;    // "127.0.0.1:PORT"
  std::string origin;  // "http://127.0.0.1:PORT"
  std::string csp;
  InvokeHandler on_invoke;
  std::set<std::shared_ptr<Session>> sessions;  // proved pages; bridge thread only
  RepeatedLine accept_failures;
  RepeatedLine refusals;
  std::thread thread;
  std::atomic<bool> started{false};
  std::atomic<bool> stopped{false};

  net::awaitable<void> accept_loop();
  net::awaitable<void> sweep_unproved();
  net::awaitable<bool> make_room();
  Admission admit(int fd);
  using Clock = std::chrono::steady_clock;
  std::optional<Clock::time_point> shed_one(Clock::time_point now);
  bool drop_one_unproved();
  void drop(Unproved& entry);
  net::awaitable<void> serve_connection(tcp::socket socket, Admission admission);
  net::awaitable<void> serve_websocket(beast::tcp_stream stream, http::request<http::empty_body> req,
                                       Admission& admission);
  net::awaitable<bool> await_proof(Session& session, const std::string& page_nonce);
  void log_refusal(std::string_view what);
  http::message_generator respond(const http::request<http::empty_body>& req) const;
  std::optional<std::string_view> upgrade_refusal(const http::request<http::empty_body>& req,
                                                  std::string& page_nonce) const;
  void on_frame(const std::shared_ptr<Session>& session, const std::string& text);
  void send_to_all(const std::string& frame);
  bool any_session_writing();
  void wait_for_outboxes(std::chrono::milliseconds bound);
};

namespace {

template <class Body>
void add_common_headers(http::response<Body>& res, const std::string& csp) {
  res.set(http::field::server, "velmorastic");
  res.set(http::field::cache_control, "no-store");
  res.set("X-Content-Type-Options", "nosniff");
  res.set("Referrer-Policy", "no-referrer");
  res.set("Content-Security-Policy", csp);
}

http::response<http::string_body> plain_response(http::status status, unsigned version, bool keep_alive,
                                                 const std::string& csp) {
  http::response<http::string_body> res{status, version};
  add_common_headers(res, csp);
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.body() = std::string(http::obsolete_reason(status)) + "\n";
  res.keep_alive(keep_alive);
  res.prepare_payload();
  return res;
}

}  // namespace

http::message_generator Bridge::Impl::respond(const http::request<http::empty_body>& req) const {
  const unsigned version = req.version();
  if (req[http::field::host] != host) return plain_response(http::status::forbidden, version, false, csp);
  if (req.method() != http::verb::get && req.method() != http::verb::head) {
    auto res = plain_response(http::status::method_not_allowed, version, req.keep_alive(), csp);
    res.set(http::field::allow, "GET, HEAD");
    return res;
  }
  const EmbeddedFile* file = find_embedded(req.target());
  if (!file) return plain_response(http::status::not_found, version, req.keep_alive(), csp);
  http::response<http::string_body> res{http::status::ok, version};
  add_common_headers(res, csp);
  res.set(http::field::content_type, content_type_for(file->path));
  res.keep_alive(req.keep_alive());
  if (req.method() == http::verb::head) {
    res.content_length(file->data.size());
  } else {
    res.body().assign(file->data.data(), file->data.size());
    res.prepare_payload();
  }
  return res;
}

// The page's nonce comes in the subprotocols; the token itself never does.
std::optional<std::string_view> Bridge::Impl::upgrade_refusal(const http::request<http::empty_body>& req,
                                                              std::string& page_nonce) const {
  if (req.target() != bridge_path) return "path";
  if (req[http::field::host] != host) return "host";
  if (req[http::field::origin] != origin) return "origin";
  bool has_protocol = false;
  std::string_view offered = req[http::field::sec_websocket_protocol];
  while (!offered.empty()) {
    const auto comma = offered.find(',');
    const std::string_view item = trim(offered.substr(0, comma));
    if (item == bridge_protocol) has_protocol = true;
    if (item.substr(0, nonce_prefix.size()) == nonce_prefix && well_formed_nonce(item.substr(nonce_prefix.size()))) {
      page_nonce = item.substr(nonce_prefix.size());
    }
    if (comma == std::string_view::npos) break;
    offered.remove_prefix(comma + 1);
  }
  if (!has_protocol) return "protocol";
  if (page_nonce.empty()) return "nonce";
  return std::nullopt;
}

void Admission::release() {
  if (!impl_) return;
  if (!entry_->dropped) --impl_->unproved_live;
  impl_->unproved.erase(entry_);
  impl_ = nullptr;
}

Admission Bridge::Impl::admit(int fd) {
  const auto now = Clock::now();
  unproved.push_back(Unproved{fd, now, now + unproved_lifetime, false, false, std::nullopt});
  ++unproved_live;
  return Admission{this, std::prev(unproved.end())};
}

namespace {

// A connection whose request has arrived but not yet been read: under a
// flood the accepts can run ahead of the reads, and a page must not lose to
// connections that sent nothing.
bool request_waiting(int fd) {
  int waiting = 0;
  return ::ioctl(fd, FIONREAD, &waiting) == 0 && waiting >= static_cast<int>(min_request_bytes);
}

}  // namespace

// Sheds the oldest idle connection past its grace (a partial request head
// counting as idle), else the oldest busy one past the longer grace; nothing
// when none is, and then the moment one will be.
std::optional<Bridge::Impl::Clock::time_point> Bridge::Impl::shed_one(Clock::time_point now) {
  Unproved* busy = nullptr;
  auto next = Clock::time_point::max();
  for (auto& entry : unproved) {
    if (entry.dropped) continue;
    const bool partial = !entry.busy && entry.head_begun;
    const bool idle = partial || (!entry.busy && !request_waiting(entry.fd));
    const auto sheddable_from = partial ? *entry.head_begun + partial_head_grace
                                        : entry.accepted + (idle ? Clock::duration(unproved_grace) : busy_grace);
    if (sheddable_from > now) {
      next = std::min(next, sheddable_from);
    } else if (idle) {
      drop(entry);
      return std::nullopt;
    } else if (!busy) {
      busy = &entry;
    }
  }
  if (busy) {
    drop(*busy);
    return std::nullopt;
  }
  return next;
}

// With the descriptors gone, any connection but the proved pages' may go.
bool Bridge::Impl::drop_one_unproved() { return !shed_one(Clock::time_point::max()); }

// Returns once a place among the unproved connections is free; false when
// the bridge stops meanwhile.
net::awaitable<bool> Bridge::Impl::make_room() {
  net::steady_timer wait{io};
  while (unproved_live >= max_unproved) {
    const auto now = Clock::now();
    const auto next = shed_one(now);
    if (!next) continue;
    wait.expires_at(std::min(*next, now + room_recheck));
    auto [ec] = co_await wait.async_wait(use_tuple);
    if (ec || stopped) co_return false;
  }
  co_return true;
}

// Shutting the socket down wakes its coroutine, which then ends and closes it.
void Bridge::Impl::drop(Unproved& entry) {
  entry.dropped = true;
  --unproved_live;
  ::shutdown(entry.fd, SHUT_RDWR);
}

net::awaitable<void> Bridge::Impl::sweep_unproved() {
  net::steady_timer timer{io};
  for (;;) {
    timer.expires_after(std::chrono::seconds(1));
    auto [ec] = co_await timer.async_wait(use_tuple);
    if (ec || stopped) co_return;
    const auto now = std::chrono::steady_clock::now();
    for (auto& entry : unproved) {
      if (!entry.dropped && entry.deadline <= now) drop(entry);
    }
  }
}

void Bridge::Impl::log_refusal(std::string_view what) {
  if (auto held = refusals.pass()) {
    bridge_logger()->warn("bridge: websocket refused: bad {}{}", what, held_back_text(*held));
  }
}

net::awaitable<void> Bridge::Impl::accept_loop() {
  net::steady_timer pause{io};
  for (;;) {
    if (!co_await make_room()) co_return;
    auto [ec, socket] = co_await acceptor.async_accept(use_tuple);
    if (ec) {
      if (!acceptor.is_open() || ec == net::error::operation_aborted) co_return;
      if (auto held = accept_failures.pass()) {
        bridge_logger()->warn("bridge: accept failed: {}{}", ec.message(), held_back_text(*held));
      }
      if (resource_shortage(ec)) {
        drop_one_unproved();
        pause.expires_after(accept_backoff);
        auto [pec] = co_await pause.async_wait(use_tuple);
        if (pec) co_return;
      }
      continue;
    }
    Admission admission = admit(socket.native_handle());
    net::co_spawn(io, serve_connection(std::move(socket), std::move(admission)), net::detached);
  }
}

net::awaitable<void> Bridge::Impl::serve_connection(tcp::socket socket, Admission admission) {
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer;
  for (;;) {
    http::request_parser<http::empty_body> parser;
    parser.header_limit(16 * 1024);
    stream.expires_after(std::chrono::seconds(30));
    if (buffer.size() == 0) {
      auto [rec, rn] = co_await stream.async_read_some(buffer.prepare(16 * 1024), use_tuple);
      if (rec) co_return;
      buffer.commit(rn);
    }
    // Until its head is complete the connection counts as idle, however many
    // bytes it trickles, and its whole head has a short deadline.
    admission.head_begun();
    stream.expires_after(request_head_deadline);
    auto [ec, n] = co_await http::async_read(stream, buffer, parser, use_tuple);
    if (ec) co_return;
    admission.head_complete();
    auto req = parser.release();
    if (req.count(http::field::host) > 1) {
      // Which Host would count is anyone's guess: HTTP/1.1 answers 400.
      co_await beast::async_write(stream, http::message_generator(plain_response(http::status::bad_request,
                                                                                 req.version(), false, csp)),
                                  use_tuple);
      break;
    }
    if (websocket::is_upgrade(req)) {
      admission.set_busy(false);  // until its proof, as sheddable as any idle one
      co_await serve_websocket(std::move(stream), std::move(req), admission);
      co_return;
    }
    admission.set_busy(true);
    http::message_generator res = respond(req);
    const bool keep_alive = res.keep_alive();
    auto [wec, wn] = co_await beast::async_write(stream, std::move(res), use_tuple);
    admission.set_busy(false);
    if (wec || !keep_alive) break;
  }
  beast::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
}

net::awaitable<void> Bridge::Impl::serve_websocket(beast::tcp_stream stream, http::request<http::empty_body> req,
                                                   Admission& admission) {
  std::string page_nonce;
  if (auto refusal = upgrade_refusal(req, page_nonce)) {
    log_refusal(*refusal);
    auto res = plain_response(http::status::forbidden, req.version(), false, csp);
    co_await http::async_write(stream, res, use_tuple);
    beast::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
    co_return;
  }
  stream.expires_never();  // the websocket keeps its own timeouts
  auto session = std::make_shared<Session>(std::move(stream));
  websocket::stream_base::timeout timeouts{std::chrono::seconds(30), std::chrono::seconds(60), true};
  session->ws.set_option(timeouts);
  session->ws.read_message_max(max_proof_frame_bytes);
  session->ws.set_option(websocket::stream_base::decorator([](websocket::response_type& res) {
    res.set(http::field::server, "velmorastic");
    res.set(http::field::sec_websocket_protocol, bridge_protocol);
  }));
  auto [ec] = co_await session->ws.async_accept(req, use_tuple);
  if (ec) {
    session->closed = true;
    co_return;
  }
  const bool proved = co_await await_proof(*session, page_nonce);
  if (!proved) {
    session->closed = true;
    admission.release();
    beast::error_code ignored;
    beast::get_lowest_layer(session->ws).socket().close(ignored);
    co_return;
  }
  admission.release();
  session->ws.read_message_max(max_frame_bytes);
  // Queued before the page joins the broadcasts: the welcome comes first.
  session->send(welcome_frame());
  sessions.insert(session);
  bridge_logger()->info("bridge: page connected ({} open)", sessions.size());
  beast::flat_buffer buffer;
  for (;;) {
    auto [rec, n] = co_await session->ws.async_read(buffer, use_tuple);
    if (rec) break;
    if (session->ws.got_text()) on_frame(session, beast::buffers_to_string(buffer.data()));
    buffer.consume(buffer.size());
  }
  session->closed = true;
  sessions.erase(session);
  bridge_logger()->info("bridge: page disconnected ({} open)", sessions.size());
}

// Sends this server's proof and waits for the page's; true once it holds.
net::awaitable<bool> Bridge::Impl::await_proof(Session& session, const std::string& page_nonce) {
  auto server_nonce = random_bridge_token();
  if (!server_nonce) co_return false;
  session.send(challenge_frame(*server_nonce,
                               bridge_proof(ProofRole::server, token, host, page_nonce, *server_nonce)));
  beast::flat_buffer buffer;
  auto [ec, n] = co_await session.ws.async_read(buffer, use_tuple);
  if (ec) co_return false;
  std::optional<std::string> offered;
  if (session.ws.got_text()) offered = read_proof_frame(beast::buffers_to_string(buffer.data()));
  const std::string expected = bridge_proof(ProofRole::page, token, host, page_nonce, *server_nonce);
  if (!offered || !proof_matches(expected, *offered)) {
    log_refusal("proof");
    co_return false;
  }
  co_return true;
}

void Bridge::Impl::on_frame(const std::shared_ptr<Session>& session, const std::string& text) {
  BridgeRequest request = read_bridge_frame(text);
  if (request.id.is_null()) {
    bridge_logger()->debug("bridge: frame without id dropped");
    return;
  }
  std::weak_ptr<Impl> weak_impl = weak_from_this();
  std::weak_ptr<Session> weak_session = session;
  // An answer given on the bridge thread (every synchronous command) is
  // queued at once: a stop begun meanwhile (by the command itself, a restart
  // say) then finds it in the outbox and lets it out before the connections
  // drop. Once the thread has ended, an answer waits in the stopped queue.
  AnswerFn answer = [weak_impl, weak_session, id = request.id, name = request.name](bool ok, ordered_json value) {
    auto impl = weak_impl.lock();
    if (!impl) return;
    net::dispatch(impl->io, [weak_session, text = fitted_answer(id, name, ok, std::move(value))]() mutable {
      if (auto s = weak_session.lock()) s->send(std::move(text));
    });
  };
  if (!request.refusal.empty()) {
    answer(false, request.refusal);
    return;
  }
  bool known = false;
  try {
    known = on_invoke && on_invoke(request.name, request.args, answer);
  } catch (const std::exception& e) {
    bridge_logger()->error("bridge: command {} threw: {}", request.name, e.what());
    answer(false, std::string("internal error: ") + e.what());
    return;
  }
  if (!known) answer(false, fmt::format("command {} not found", request.name));
}

void Bridge::Impl::send_to_all(const std::string& frame) {
  for (const auto& s : sessions) s->send(frame);
}

Bridge::Bridge(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

Bridge::~Bridge() { stop(); }

core::Result<std::unique_ptr<Bridge>, ListenFailure> Bridge::listen(std::uint16_t port, std::string token) {
  auto impl = std::make_shared<Impl>();
  impl->token = std::move(token);
  beast::error_code ec;
  const tcp::endpoint endpoint{net::ip::make_address_v4("127.0.0.1"), port};
  impl->acceptor.open(endpoint.protocol(), ec);
  if (!ec) impl->acceptor.set_option(net::socket_base::reuse_address(true), ec);
  if (!ec) impl->acceptor.bind(endpoint, ec);
  if (!ec) impl->acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (ec) {
    return ListenFailure{fmt::format("cannot listen on 127.0.0.1:{}: {}", port, ec.message()),
                         ec == net::error::address_in_use};
  }
  impl->port = impl->acceptor.local_endpoint().port();
  impl->host = fmt::format("127.0.0.1:{}", impl->port);
  impl->origin = "http://" + impl->host;
  impl->csp = fmt::format(
      "default-src 'none'; script-src 'self'; style-src 'self'; font-src 'self'; img-src 'self' https:; "
      "connect-src 'self' ws://{}; base-uri 'none'; form-action 'none'; frame-ancestors 'none'",
      impl->host);
  return std::unique_ptr<Bridge>(new Bridge(std::move(impl)));
}

std::uint16_t Bridge::port() const { return impl_->port; }

std::string Bridge::page_url() const { return fmt::format("http://{}/#token={}", impl_->host, impl_->token); }

void Bridge::start(InvokeHandler on_invoke) {
  if (impl_->started.exchange(true)) return;
  impl_->on_invoke = std::move(on_invoke);
  Impl* impl = impl_.get();
  bridge_logger()->info("bridge listening on 127.0.0.1:{}", impl->port);
  net::co_spawn(impl->io, impl->accept_loop(), net::detached);
  net::co_spawn(impl->io, impl->sweep_unproved(), net::detached);
  impl->thread = std::thread([impl] {
    for (;;) {
      try {
        impl->io.run();
        return;
      } catch (const std::exception& e) {
        bridge_logger()->error("bridge thread caught: {}", e.what());
      }
    }
  });
}

EventBroadcast Bridge::broadcaster() const {
  std::weak_ptr<Impl> weak = impl_;
  return [weak](std::string_view name, const json& payload) {
    auto impl = weak.lock();
    if (!impl || impl->stopped) return;
    // The handler holds no strong reference: a queue that is never run must
    // not keep the bridge alive.
    net::post(impl->io, [weak, text = event_frame(name, payload)] {
      if (auto i = weak.lock()) i->send_to_all(text);
    });
  };
}

void Bridge::broadcast(std::string_view name, const json& payload) { broadcaster()(name, payload); }

// Asked from another thread: runs on the bridge thread, so it sees every
// frame posted before it.
bool Bridge::Impl::any_session_writing() {
  auto writing = std::make_shared<std::promise<bool>>();
  auto answer = writing->get_future();
  net::post(io, [this, writing] {
    bool any = false;
    for (const auto& s : sessions) any = any || (s->writing && !s->closed);
    writing->set_value(any);
  });
  if (answer.wait_for(std::chrono::milliseconds(200)) != std::future_status::ready) return false;
  return answer.get();
}

// The last answers (to the quit or restart that ends the client) reach the
// page before the connections drop; bounded, since a page may not be reading.
void Bridge::Impl::wait_for_outboxes(std::chrono::milliseconds bound) {
  if (!thread.joinable()) return;
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (any_session_writing() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

void Bridge::stop() {
  if (impl_->stopped.exchange(true)) return;
  impl_->wait_for_outboxes(std::chrono::milliseconds(500));
  impl_->io.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
  beast::error_code ignored;
  impl_->acceptor.close(ignored);
}

}  // namespace shell
