/*
 * Reads HTTP/1.x requests from a socket and writes whole or chunked responses. Received bytes
 * collect in the connection's buffer, from which read_request() cuts one head and body at a time,
 * leaving any surplus for the next call. A request that cannot be accepted is answered with an
 * error status and the connection is dropped. Once dropped, a connection yields no more requests
 * and sends nothing, so callers learn of a failure from the return values.
 */
#include "http.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdio>

#include <poll.h>
#include <sys/socket.h>

namespace fake {

namespace {

// Tested between reads while the end of the head is still missing, so the buffer can pass it by up
// to one 64 KiB read.
constexpr std::size_t max_head_bytes = 64 * 1024;
constexpr std::size_t max_body_bytes = 512u * 1024 * 1024;

std::string lower(std::string_view text) {
  std::string out{text};
  // The unsigned char matters: tolower() is undefined for negative values, which bytes above 127
  // would be where char is signed.
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// A substring search in the lowered value, so token itself must be given in lower case. A missing
// header, passed as null, contains nothing.
bool contains_token(const std::string* value, std::string_view token) {
  return value && lower(*value).find(token) != std::string::npos;
}

// Parses the request line and headers; false when they are not HTTP/1.x.
bool parse_head(std::string_view head, HttpRequest& req) {
  auto line_end = head.find("\r\n");
  std::string_view line = head.substr(0, line_end);
  // The first and last spaces bound the target. In "GET /a?b=1 HTTP/1.1" they are at 3 and 10, so
  // the target is the 6 characters from 4.
  const auto sp1 = line.find(' ');
  const auto sp2 = line.rfind(' ');
  if (sp1 == std::string_view::npos || sp2 == sp1) return false;
  req.method = std::string{line.substr(0, sp1)};
  req.target = std::string{line.substr(sp1 + 1, sp2 - sp1 - 1)};
  req.version = std::string{line.substr(sp2 + 1)};
  if (req.method.empty() || req.target.empty() || !req.version.starts_with("HTTP/1.")) return false;
  req.path = req.target.substr(0, req.target.find('?'));

  // The caller has cut off the closing blank line, so the last header has no line break after it:
  // it is still parsed in the pass that sets line_end to npos. A head without headers skips the
  // loop.
  while (line_end != std::string_view::npos) {
    head.remove_prefix(line_end + 2);
    line_end = head.find("\r\n");
    line = head.substr(0, line_end);
    if (line.empty()) continue;
    const auto colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return false;
    // Names are stored in lower case because header() compares them exactly; its callers must pass
    // lower case.
    req.headers.emplace_back(lower(line.substr(0, colon)), std::string{trim(line.substr(colon + 1))});
  }
  return true;
}

// The whole text must be digits: "12x" stops early, while an empty, signed or overflowing value is
// an error.
std::optional<std::size_t> parse_length(const std::string& text) {
  std::size_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Leaves the head open: the caller adds the body's framing header and the blank line.
std::string head_text(int status, std::string_view content_type, bool keep_alive) {
  std::string head = "HTTP/1.1 " + std::to_string(status) + " " + std::string{reason_phrase(status)} + "\r\n";
  head += "Content-Type: " + std::string{content_type} + "\r\n";
  head += keep_alive ? "Connection: keep-alive\r\n" : "Connection: close\r\n";
  return head;
}

}  // namespace

// With duplicate headers the first one wins.
const std::string* HttpRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (key == name) return &value;
  }
  return nullptr;
}

// HTTP/1.0 closes unless asked to keep the connection; later 1.x versions keep it unless asked to
// close.
bool HttpRequest::keep_alive() const {
  const std::string* connection = header("connection");
  if (version == "HTTP/1.0") return contains_token(connection, "keep-alive");
  return !contains_token(connection, "close");
}

// Blocks for one read and appends what came. A close by the peer and a socket error both return
// false.
bool Connection::fill() {
  char chunk[64 * 1024];
  for (;;) {
    const ssize_t n = ::recv(fd_.get(), chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    buffer_.append(chunk, static_cast<std::size_t>(n));
    return true;
  }
}

// Drops the connection after answering, as the unread rest of the request would otherwise be taken
// for the next one.
std::optional<HttpRequest> Connection::reject(int status) {
  send_response(*this, status, "text/plain", reason_phrase(status), false);
  drop();
  return std::nullopt;
}

std::optional<HttpRequest> Connection::read_request() {
  if (!open_) return std::nullopt;
  std::size_t head_end;
  while ((head_end = buffer_.find("\r\n\r\n")) == std::string::npos) {
    if (buffer_.size() > max_head_bytes) return reject(431);
    if (!fill()) return std::nullopt;
  }
  HttpRequest req;
  if (!parse_head(std::string_view{buffer_}.substr(0, head_end), req)) return reject(400);
  // The 4 covers the blank line's "\r\n\r\n"; what remains is the start of the body.
  buffer_.erase(0, head_end + 4);

  // The client never uploads chunked; refusing keeps the reader small.
  if (req.header("transfer-encoding")) return reject(501);
  // Without a Content-Length the body is taken as empty.
  std::size_t length = 0;
  if (const std::string* text = req.header("content-length")) {
    const auto parsed = parse_length(*text);
    if (!parsed) return reject(400);
    if (*parsed > max_body_bytes) return reject(413);
    length = *parsed;
  }
  // curl holds back bodies over 1 MiB until the server says go on.
  if (contains_token(req.header("expect"), "100-continue") && buffer_.size() < length) {
    if (!send("HTTP/1.1 100 Continue\r\n\r\n")) return std::nullopt;
  }
  // The length has passed the size limit by now, so this reserves at most 512 MiB.
  buffer_.reserve(length);
  while (buffer_.size() < length) {
    if (!fill()) return std::nullopt;
  }
  req.body = buffer_.substr(0, length);
  buffer_.erase(0, length);
  return req;
}

bool Connection::send(std::string_view bytes) {
  if (!open_) return false;
  if (send_all(fd_.get(), bytes)) return true;
  drop();
  return false;
}

// Shuts the socket down but leaves the descriptor with fd_, so its number is not reused while this
// object holds it. A second call does nothing.
void Connection::drop() {
  if (!open_) return;
  ::shutdown(fd_.get(), SHUT_RDWR);
  open_ = false;
}

// Reads and discards until the peer closes or the wait fails. The 200 ms poll timeout lets a set
// stop flag be noticed on an idle connection.
void Connection::wait_for_peer_close(const StopFlag& stop) {
  while (open_ && !stop.is_set()) {
    pollfd p{fd_.get(), POLLIN, 0};
    const int rc = ::poll(&p, 1, 200);
    if (rc < 0 && errno != EINTR) return;
    if (rc <= 0) continue;
    char sink[4096];
    if (::recv(fd_.get(), sink, sizeof sink, 0) <= 0) return;
  }
}

std::string_view reason_phrase(int status) {
  switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 411: return "Length Required";
    case 413: return "Payload Too Large";
    case 422: return "Unprocessable Entity";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "Unknown";
  }
}

bool send_response(Connection& conn, int status, std::string_view content_type,
                   std::string_view body, bool keep_alive) {
  std::string out = head_text(status, content_type, keep_alive);
  out += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  out += body;
  return conn.send(out);
}

// A failed send is not reported here; it closes the connection, so the next write() returns false.
ChunkedResponse::ChunkedResponse(Connection& conn, int status, std::string_view content_type,
                                 bool keep_alive)
    : conn_(conn) {
  std::string head = head_text(status, content_type, keep_alive);
  head += "Cache-Control: no-cache\r\nTransfer-Encoding: chunked\r\n\r\n";
  conn_.send(head);
}

bool ChunkedResponse::write(std::string_view bytes) {
  if (bytes.empty()) return conn_.open();  // an empty chunk would end the body
  char size[24];
  // Chunk sizes are hexadecimal: 300 bytes give "12c". Even 16 digits with the line break and the
  // terminator fit in 24.
  const int n = std::snprintf(size, sizeof size, "%zx\r\n", bytes.size());
  std::string chunk{size, static_cast<std::size_t>(n)};
  chunk += bytes;
  chunk += "\r\n";
  return conn_.send(chunk);
}

// The zero-length chunk ends the body, so no write() may follow it.
bool ChunkedResponse::finish() { return conn_.send("0\r\n\r\n"); }

}  // namespace fake
