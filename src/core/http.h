#pragma once

// The HTTP client (libcurl): one transfer per call, http and https only (also
// on redirects), TLS verification always on. Calls block; run them through
// Runtime::spawn_blocking, or use the Task wrappers below.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.h"
#include "core/runtime.h"

namespace core::http {

using Headers = std::vector<std::pair<std::string, std::string>>;

// The first value of a header, names compared case-insensitively.
std::optional<std::string> find_header(const Headers& headers, std::string_view name);

// The Content-Length value: decimal digits only (ASCII blanks around them
// allowed), else nothing.
std::optional<std::uint64_t> content_length(const Headers& headers);

// One thread that runs many streamed transfers side by side (see stream).
class StreamDriver;

// Connections (and name lookups) kept between transfers that carry it, so
// requests to one server reuse an open connection instead of connecting
// anew. Thread-safe: transfers on several threads may share it.
class ConnectionShare {
 public:
  ConnectionShare();
  // Ends the streams still running on its thread (as aborted) first.
  ~ConnectionShare();
  ConnectionShare(const ConnectionShare&) = delete;
  ConnectionShare& operator=(const ConnectionShare&) = delete;
  void* handle() const { return handle_; }
  // The driver of the streams that carry this share, made with the first
  // on `executor` (later executors are not looked at).
  StreamDriver& streams(boost::asio::any_io_executor executor);

 private:
  struct Locks;
  std::unique_ptr<Locks> locks_;
  void* handle_ = nullptr;
};

// The consumer of a stream's pieces, when it can fall behind the server (the
// node's outbound queue). While it is full, the streams that name it are not
// read: the server waits, instead of the consumer's queue growing.
class StreamBrake {
 public:
  virtual ~StreamBrake() = default;
  // True while full; `resume` is then called once, on any thread, when there
  // is room again.
  virtual bool hold(std::function<void()> resume) = 0;
};

// The addresses of `exempt_origin` (scheme, host and port, e.g. the
// platform's own "http://127.0.0.1:8080") are connected to whatever they
// are. Through a proxy the connection seen is the proxy's, so the target's
// name is resolved here before each request and every address it has must
// be public; a name that does not resolve here is refused.
struct PublicOnly {
  std::string exempt_origin;
};

struct Request {
  std::string method = "GET";  // GET, POST, PUT, DELETE, HEAD
  std::string url;
  Headers headers;
  std::optional<std::string> body;               // sent as is; set Content-Type yourself
  std::chrono::milliseconds total_timeout{0};    // whole transfer, 0 = none
  std::chrono::milliseconds connect_timeout{0};  // 0 = curl's default
  // Aborts when fewer than low_speed_bytes per second arrive for low_speed_time.
  long low_speed_bytes = 0;
  std::chrono::seconds low_speed_time{0};
  bool follow_redirects = false;
  long max_redirects = 10;
  // The system's proxy settings (https_proxy, http_proxy, no_proxy, as curl
  // reads them) for every remote host; requests to our engines on loopback
  // set false and go direct.
  bool use_proxy = true;
  // Asks for compressed bodies and decodes them. Off for file downloads,
  // whose lengths and ranges count the bytes as stored.
  bool decode_content = true;
  // curl's receive buffer, 0 = its default (16 KiB); large files stream
  // faster through fewer, bigger pieces.
  long receive_buffer_bytes = 0;
  std::string ca_file;      // extra trusted CA (PEM) besides the system roots
  // Set from another thread to stop the transfer at its next body piece.
  std::shared_ptr<std::atomic<bool>> cancel;
  // Only read: once any of them reads true the transfer ends as aborted,
  // also while it waits for an answer (checked about once a second). The
  // runtime's exit is one (send and stream add it), the service of the
  // instance a task fetches for another.
  std::vector<std::shared_ptr<const std::atomic<bool>>> abandon_when;
  // Kept connections to reuse; none: a connection of its own, closed after.
  std::shared_ptr<ConnectionShare> share;
  // Asked before the pieces of a stream on a share are read.
  std::shared_ptr<StreamBrake> brake;
  // Set: connects to public addresses only (core/net_address.h), judged on
  // each address just before it is connected, on every redirect too; a
  // refusal ends the transfer as Kind::refused_address. Not for transfers
  // that carry a share (the checks may resolve names, which blocks).
  std::optional<PublicOnly> public_only;
};


struct Response {
  long status = 0;
  std::string reason;      // the reason phrase of the status line, may be empty
  Headers headers;         // of the final response (after redirects)
  std::string body;        // empty for streamed transfers
  std::string effective_url;  // after redirects; also set in the head of a stream
};

struct Failure {
  enum class Kind { timeout, connect, aborted, refused_scheme, refused_address, other };
  Kind kind = Kind::other;
  std::string text;  // curl's English text, e.g. "Operation timed out after …", for the log
  int curl_code = 0;  // curl's code; 0 when the client stopped the transfer itself
};

template <class T>
using HttpResult = core::Result<T, Failure>;

// One transfer; the body is collected in memory.
HttpResult<Response> perform(const Request& request);

// Receives the status line and headers of the final response, then the body
// in pieces. Returning false from either stops the transfer (Kind::aborted).
struct StreamHandlers {
  std::function<bool(const Response& head)> on_head;
  std::function<bool(std::string_view piece)> on_body;
};
// The head (status, headers) of the final response; body pieces go to the
// handlers.
HttpResult<Response> perform_stream(const Request& request, StreamHandlers handlers);

// perform on the runtime's blocking pool.
Task<HttpResult<Response>> send(Runtime& runtime, Request request);

// perform_stream on the runtime's blocking pool, for a coroutine that awaits
// it. The handlers run there one call at a time; once the awaiting frame has
// gone they are never called again and the transfer stops at its next piece
// (through request.cancel, which is created when missing), or within about
// a second when none comes. A request that carries a share runs instead on
// the runtime's lane, beside the share's other streams (the handlers then run
// there and must not block): a server streaming to many requests at once
// costs no thread of its own, and a piece is handled on the thread that
// passes it on.
Task<HttpResult<Response>> stream(Runtime& runtime, Request request, StreamHandlers handlers);

// The scheme (lower case) and host (IPv6 without brackets) of a URL, read
// the way transfers read it; nothing when it does not parse.
struct UrlParts {
  std::string scheme;
  std::string host;
};
std::optional<UrlParts> parse_url(std::string_view url);

// "scheme://host:port" of a URL, lower case, with the scheme's default port
// when it names none; nothing when it does not parse.
std::optional<std::string> url_origin(std::string_view url);

// The text of a refused address, the same whether anything listens there.
inline constexpr std::string_view refused_address_text = "目标地址不是公网地址，已拒绝连接";

// What went wrong in plain Chinese words, for the user's message ("网络错误:
// {}"); curl's own text belongs in the log line beside it.
std::string_view failure_words(const Failure& failure);

// A 4xx/5xx answer in the same words: "服务器返回错误状态 503 Service Unavailable",
// with the server's own reason phrase when it gave one.
std::string status_words(long status, std::string_view reason = {});

// The standard reason phrase of a status code ("Service Unavailable"), or "".
std::string_view reason_phrase(long status);

// The status with its reason phrase ("503 Service Unavailable"); for a code
// without one, the status followed by `unknown`, or the status alone.
std::string status_line(long status, std::string_view unknown = {});
inline constexpr std::string_view unknown_status_text = "<unknown status code>";

}  // namespace core::http
