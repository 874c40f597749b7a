#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "net.h"
#include "stop.h"

namespace fake {

struct HttpRequest {
  std::string method;
  std::string target;   // as sent, query included
  std::string path;     // target without the query
  std::string version;  // "HTTP/1.1"
  std::vector<std::pair<std::string, std::string>> headers;  // names in lower case
  std::string body;

  // Null when the header is absent; `name` in lower case.
  const std::string* header(std::string_view name) const;
  // Whether the client lets the connection serve another request.
  bool keep_alive() const;
};

// One accepted client connection. Every send is a separate write, so callers decide
// where the bytes are cut.
class Connection {
 public:
  explicit Connection(Fd fd) : fd_(std::move(fd)) {}

  int fd() const { return fd_.get(); }
  bool open() const { return open_; }

  // The next request, or nullopt when the peer closed or sent something unreadable
  // (that one is answered 400/413 here and the connection is closed).
  std::optional<HttpRequest> read_request();
  // One burst of bytes; false (and the connection closed) when the peer is gone.
  bool send(std::string_view bytes);
  // Cuts the connection without finishing the response, like a crashing server.
  void drop();
  // Blocks until the peer closes the connection or `stop` is set.
  void wait_for_peer_close(const StopFlag& stop);

 private:
  bool fill();  // one recv() into buffer_; false on close or error
  std::optional<HttpRequest> reject(int status);

  Fd fd_;
  std::string buffer_;
  bool open_ = true;
};

// "OK", "Service Unavailable", …; "Unknown" for a code without a phrase.
std::string_view reason_phrase(int status);

// A complete response with Content-Length.
bool send_response(Connection& conn, int status, std::string_view content_type,
                   std::string_view body, bool keep_alive);

// A response whose body goes out in chunked transfer encoding: each write() is one
// chunk sent in one burst, so a test can rely on the cut points.
class ChunkedResponse {
 public:
  // Sends the status line and headers.
  ChunkedResponse(Connection& conn, int status, std::string_view content_type, bool keep_alive);

  bool write(std::string_view bytes);
  // The closing zero-length chunk.
  bool finish();
  Connection& connection() { return conn_; }

 private:
  Connection& conn_;
};

}  // namespace fake
