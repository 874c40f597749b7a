#pragma once

// The node endpoint's URL: the token query, and the parts the connection needs.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ws {

// {base}?token={token}, the token percent-encoded so that no character of it
// can change the query. Carries a secret: never log it (core::redact_query).
std::string node_url(std::string_view base, std::string_view token);

struct WsUrl {
  bool secure = false;   // wss
  std::string host;      // without brackets for IPv6 literals
  std::uint16_t port = 0;
  std::string target;    // path and query, at least "/"
  // The Host header value: the host, with the port when it is not the default.
  std::string host_header() const;
};

// ws:// or wss:// with a host, an optional port and a target; nothing for
// anything else (user info, fragments and other schemes included).
std::optional<WsUrl> parse_ws_url(std::string_view url);

// 127.0.0.0/8, ::1 and localhost: the hosts a plain ws:// connection may reach.
bool is_loopback_host(std::string_view host);

}  // namespace ws
