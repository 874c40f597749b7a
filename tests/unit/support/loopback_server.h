#pragma once

// A tiny HTTP server on 127.0.0.1 for unit tests: each connection gets the
// raw request text and writes whatever the handler returns, piece by piece.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testing_support {

struct RawReply {
  std::vector<std::string> pieces;       // written one after another
  std::chrono::milliseconds pause{0};    // between pieces
  bool close_after = true;  // false: the connection stays open for the next request
};

// Pieces of a raw request as the server received it.
std::string request_line(const std::string& request);  // "POST /x HTTP/1.1"
std::string request_body(const std::string& request);
// The value of a header named exactly so, or "" when absent.
std::string header_value(const std::string& request, const std::string& name);

class LoopbackServer {
 public:
  using Handler = std::function<RawReply(const std::string& request)>;
  explicit LoopbackServer(Handler handler);
  ~LoopbackServer();
  std::uint16_t port() const { return port_; }
  std::string url(const std::string& path = "/") const;
  std::vector<std::string> requests() const;
  // Connections accepted so far.
  std::size_t connections() const;

  // A complete response with Content-Length.
  static RawReply reply(int status, const std::string& body, const std::string& extra_headers = "");

 private:
  void serve();
  Handler handler_;
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  mutable std::mutex mutex_;
  std::vector<std::string> requests_;
  std::vector<std::thread> workers_;
};

}  // namespace testing_support
