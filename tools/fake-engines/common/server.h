#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <set>
#include <thread>

#include "http.h"
#include "net.h"
#include "stop.h"

namespace fake {

// Answers one request; returns whether the connection may carry another one.
using Handler = std::function<bool(const HttpRequest&, Connection&)>;

// A loopback HTTP/1.1 server with one thread per connection: engines stream for a long
// time and a fake must take as many concurrent requests as the client sends.
class HttpServer {
 public:
  // `stop` is shared with the handlers, whose waits end when it is set.
  HttpServer(Listener listener, Handler handler, StopFlag& stop);
  ~HttpServer();

  std::uint16_t port() const { return listener_.port; }
  void start();
  // Stops accepting, cuts open connections and waits up to `grace` for their threads;
  // true when every one has ended.
  bool stop(std::chrono::milliseconds grace);
  const StopFlag& stopping() const { return stop_; }

 private:
  void accept_loop();
  void serve(int fd);

  Listener listener_;
  Handler handler_;
  StopFlag& stop_;
  std::thread acceptor_;
  std::mutex mutex_;
  std::condition_variable idle_;
  std::set<int> open_fds_;
  int active_ = 0;
};

// Blocks SIGTERM and SIGINT for this thread and every thread made after it, and ignores
// SIGPIPE; call first in main.
void block_termination_signals();
// Waits until SIGTERM or SIGINT arrives; returns the signal number.
int wait_for_termination();

}  // namespace fake
