/*
 * Opens listening TCP sockets and writes whole buffers to connected ones. listen_tcp() tries the
 * resolved addresses in order and keeps the first that both binds and listens, handing its
 * descriptor to the caller inside a Listener. Failures come back as return values, not exceptions.
 */
#include "net.h"

#include <cerrno>
#include <cstring>

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

namespace fake {

void Fd::reset() {
  if (fd_ >= 0) ::close(fd_);
  // -1 marks the object as empty, so a second reset() or the destructor closes nothing.
  fd_ = -1;
}

namespace {

std::uint16_t bound_port(int fd) {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return 0;
  if (addr.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in&>(addr).sin_port);
  if (addr.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6&>(addr).sin6_port);
  return 0;
}

}  // namespace

std::variant<Listener, std::string> listen_tcp(const std::string& host, std::uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  if (int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found); rc != 0) {
    return "couldn't resolve " + host + ": " + ::gai_strerror(rc);
  }
  std::string last_error = "no address for " + host;
  for (addrinfo* a = found; a; a = a->ai_next) {
    // Declared inside the loop, so moving on to the next address closes this socket.
    Fd fd{::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol)};
    if (!fd) {
      last_error = std::strerror(errno);
      continue;
    }
    int on = 1;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (::bind(fd.get(), a->ai_addr, a->ai_addrlen) != 0 || ::listen(fd.get(), 128) != 0) {
      // Read errno before fd is destroyed, since close() may change it.
      last_error = std::strerror(errno);
      continue;
    }
    ::freeaddrinfo(found);
    const std::uint16_t actual = bound_port(fd.get());
    return Listener{std::move(fd), actual};
  }
  ::freeaddrinfo(found);
  return "couldn't bind to " + host + ":" + service + ": " + last_error;
}

bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    // The kernel may take only part: if 4 of 10 bytes went out, the loop goes on with the other 6.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace fake
