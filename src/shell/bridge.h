#pragma once

// The bridge between the native side and the front end: an HTTP and
// WebSocket server on 127.0.0.1 only, on its own thread.
//
// HTTP: GET/HEAD of the embedded front end ("/" is index.html), with a
// Content-Security-Policy that allows scripts, styles and fonts only from the
// page itself, images from the page and https, and connections only to the
// bridge. The Host header must be "127.0.0.1:PORT".
//
// WebSocket at "/bridge". The upgrade is refused (HTTP 403) unless
// - Host is "127.0.0.1:PORT" and Origin is "http://127.0.0.1:PORT", and
// - Sec-WebSocket-Protocol offers "velmorastic-bridge" and "nonce.NONCE".
// The server selects "velmorastic-bridge"; then each side proves that it
// holds this launch's token (256 random bits, hex) without sending it, the
// server first (bridge_proof.h). The page takes the token from its URL
// fragment "#token=TOKEN"; it never travels in a URL or on the socket.
// Until a page has proved it, a connection is one of at most 64 such, kept
// at most 10 s; plain HTTP connections never prove it.
//
// Frames are JSON text:
//   page → native  {"type":"invoke","id":N,"name":"get_app_version","args":{…}}
//                  (id: a non-negative integer chosen by the page; args: an
//                  object, missing means {})
//   native → page  {"type":"answer","id":N,"ok":true,"value":…}
//                  {"type":"answer","id":N,"ok":false,"value":…}
//                  {"type":"event","name":"app-quit","payload":…}
// Every invoke with a readable id gets exactly one answer; an unknown name is
// answered ok:false with "command NAME not found". Events go to every
// connected page.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/result.h"

namespace shell {

// Delivers the answer of one invocation; callable once, from any thread.
using AnswerFn = std::function<void(bool ok, nlohmann::ordered_json value)>;
// Receives every invocation on the bridge thread; false for an unknown name.
using InvokeHandler = std::function<bool(std::string_view name, const nlohmann::json& args, AnswerFn answer)>;
// Broadcasts one event; safe to call from any thread, also after stop().
using EventBroadcast = std::function<void(std::string_view name, const nlohmann::json& payload)>;

struct ListenFailure {
  std::string text;  // "cannot listen on 127.0.0.1:PORT: …"
  bool port_taken = false;
};

class Bridge {
 public:
  // Binds 127.0.0.1:port (0 picks a free port) and listens, admitting pages
  // that prove `token` (see bridge_token.h). Connections wait in the backlog
  // until start().
  static core::Result<std::unique_ptr<Bridge>, ListenFailure> listen(std::uint16_t port, std::string token);
  ~Bridge();
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;

  std::uint16_t port() const;
  // "http://127.0.0.1:PORT/#token=TOKEN". Holds the secret: never log it.
  std::string page_url() const;

  // Serves from now on, on the bridge thread.
  void start(InvokeHandler on_invoke);
  // Sends an event to every connected page.
  void broadcast(std::string_view name, const nlohmann::json& payload);
  // A broadcaster that outlives the bridge harmlessly (for App::set_event_sink).
  EventBroadcast broadcaster() const;
  // Closes every connection and ends the thread. Idempotent.
  void stop();

  struct Impl;

 private:
  explicit Bridge(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

}  // namespace shell
