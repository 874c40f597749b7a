/*
 * Runs an HTTP server with one accepting thread and a detached thread per connection, plus the
 * signal helpers for its main program. accept_loop() registers each socket in open_fds_ and
 * active_ before serve() takes it over; both are guarded by mutex_. stop() uses them to cut
 * connections and to wait until the count is zero.
 */
#include "server.h"

#include <cerrno>
#include <csignal>
#include <exception>
#include <string>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include "records.h"

namespace fake {

HttpServer::HttpServer(Listener listener, Handler handler, StopFlag& stop)
    : listener_(std::move(listener)), handler_(std::move(handler)), stop_(stop) {}

HttpServer::~HttpServer() { stop(std::chrono::milliseconds{0}); }

void HttpServer::start() { acceptor_ = std::thread{[this] { accept_loop(); }}; }

bool HttpServer::stop(std::chrono::milliseconds grace) {
  stop_.set();
  // Wakes the acceptor's poll at once.
  ::shutdown(listener_.fd.get(), SHUT_RDWR);
  // Joining first means no new socket can be registered after the loop below has run.
  if (acceptor_.joinable()) acceptor_.join();
  std::unique_lock lock{mutex_};
  // shutdown() ends blocked reads but leaves closing to the Connection that owns the descriptor.
  for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
  return idle_.wait_for(lock, grace, [this] { return active_ == 0; });
}

void HttpServer::accept_loop() {
  while (!stop_.is_set()) {
    pollfd p{listener_.fd.get(), POLLIN, 0};
    if (::poll(&p, 1, 200) <= 0) continue;
    const int fd = ::accept4(listener_.fd.get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      // The waiting connection keeps poll() ready, so without this pause the loop would spin.
      if (errno == EMFILE || errno == ENFILE) stop_.wait_for(std::chrono::milliseconds{20});
      continue;
    }
    // Small SSE writes must leave at once, not wait for the previous one's ACK.
    int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    {
      std::lock_guard lock{mutex_};
      open_fds_.insert(fd);
      ++active_;
    }
    try {
      std::thread{[this, fd] { serve(fd); }}.detach();
    } catch (const std::exception& e) {
      warn_line(std::string{"connection thread: "} + e.what());
      // No thread took the socket over, so its registration is undone and it is closed here.
      std::lock_guard lock{mutex_};
      open_fds_.erase(fd);
      --active_;
      ::close(fd);
    }
  }
}

void HttpServer::serve(int fd) {
  {
    Connection conn{Fd{fd}};
    try {
      while (!stop_.is_set()) {
        auto req = conn.read_request();
        if (!req) break;
        if (!handler_(*req, conn) || !req->keep_alive() || !conn.open()) break;
      }
    } catch (const std::exception& e) {
      warn_line(std::string{"request failed: "} + e.what());
    }
    // Forget the descriptor before it is closed, so stop() never touches a reused number.
    std::lock_guard lock{mutex_};
    open_fds_.erase(fd);
  }
  // Counted down only after the socket is closed. Notifying under the lock keeps stop() from
  // returning before notify_all() is done.
  std::lock_guard lock{mutex_};
  --active_;
  idle_.notify_all();
}

void block_termination_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::signal(SIGPIPE, SIG_IGN);
}

// Needs block_termination_signals() first; an unblocked signal would take its default action and
// end the process.
int wait_for_termination() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  int sig = 0;
  while (sigwait(&set, &sig) != 0) {
  }
  return sig;
}

}  // namespace fake
