/*
 * Runs a small HTTP server on a kernel-chosen loopback port, with one accept thread and one worker
 * thread per connection. A worker reads a request, records it, calls the handler and sends the
 * reply's pieces, and repeats while the reply keeps the connection open. mutex_ guards the request
 * log and the worker list, and stop_ ends the loops when the server is destroyed.
 */
#include "support/loopback_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

namespace testing_support {

LoopbackServer::LoopbackServer(Handler handler) : handler_(std::move(handler)) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 64) != 0) {
    throw std::runtime_error("loopback server: bind failed");
  }
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  // Started last, since serve uses the listening socket set up above.
  thread_ = std::thread([this] { serve(); });
}

LoopbackServer::~LoopbackServer() {
  // Set before the shutdown, so that the accept it wakes ends the loop instead of retrying. The
  // accept thread is then joined before the workers, because it is the one that adds to workers_.
  stop_ = true;
  ::shutdown(listen_fd_, SHUT_RDWR);
  if (thread_.joinable()) thread_.join();
  for (auto& w : workers_) {
    if (w.joinable()) w.join();
  }
  ::close(listen_fd_);
}

std::string request_line(const std::string& request) { return request.substr(0, request.find("\r\n")); }

std::string request_body(const std::string& request) {
  const auto at = request.find("\r\n\r\n");
  return at == std::string::npos ? "" : request.substr(at + 4);
}

std::string header_value(const std::string& request, const std::string& name) {
  const auto at = request.find("\r\n" + name + ": ");
  if (at == std::string::npos) return {};
  // The 4 covers the line break before the name and the ": " after it.
  const auto start = at + name.size() + 4;
  return request.substr(start, request.find("\r\n", start) - start);
}

std::string LoopbackServer::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

std::vector<std::string> LoopbackServer::requests() const {
  std::lock_guard lock{mutex_};
  return requests_;
}

std::size_t LoopbackServer::connections() const {
  std::lock_guard lock{mutex_};
  // Finished workers stay in the list until destruction, so closed connections count too.
  return workers_.size();
}

RawReply LoopbackServer::reply(int status, const std::string& body, const std::string& extra_headers) {
  std::string head = "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: " + std::to_string(body.size()) +
                     "\r\nConnection: close\r\n" + extra_headers + "\r\n";
  return RawReply{{head + body}, {}, true};
}

namespace {
// Reads one request: headers, then Content-Length bytes of body.
std::string read_request(int fd) {
  std::string data;
  char buf[4096];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    // A client silent for 2 seconds ends the read, and whatever has arrived is returned.
    if (::poll(&p, 1, 2000) <= 0) break;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    data.append(buf, static_cast<size_t>(n));
    auto end = data.find("\r\n\r\n");
    if (end == std::string::npos) continue;
    size_t body_len = 0;
    auto cl = data.find("Content-Length:");
    if (cl == std::string::npos) cl = data.find("content-length:");
    // 15 is the length of "Content-Length:", and strtoul skips the space after it. A match past
    // the end of the headers is body text and is ignored.
    if (cl != std::string::npos && cl < end) body_len = std::strtoul(data.c_str() + cl + 15, nullptr, 10);
    if (data.size() >= end + 4 + body_len) break;
  }
  return data;
}
}  // namespace

void LoopbackServer::serve() {
  while (!stop_) {
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (stop_) break;
      continue;
    }
    std::lock_guard lock{mutex_};
    workers_.emplace_back([this, fd] {
      for (bool first = true, more = true; more && !stop_; first = false) {
        std::string request = read_request(fd);
        if (request.empty() && !first) break;  // the client closed a kept connection
        {
          std::lock_guard l{mutex_};
          requests_.push_back(request);
        }
        // Called without mutex_ held, so a slow handler does not block other connections or
        // requests().
        RawReply r = handler_(request);
        for (size_t i = 0; i < r.pieces.size() && !stop_; ++i) {
          if (i > 0 && r.pause.count() > 0) std::this_thread::sleep_for(r.pause);
          // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE,
          // which would by default end the test process.
          if (::send(fd, r.pieces[i].data(), r.pieces[i].size(), MSG_NOSIGNAL) < 0) break;
        }
        more = !r.close_after;
      }
      ::shutdown(fd, SHUT_RDWR);
      ::close(fd);
    });
  }
}

}  // namespace testing_support
