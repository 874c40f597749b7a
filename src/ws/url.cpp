/*
 * Builds a node's WebSocket address and splits one into security, host, port and request target,
 * returning nothing for input it refuses. An IPv6 host is stored without its brackets, which the
 * Host header puts back.
 */
#include "ws/url.h"

#include <charconv>

#include <fmt/format.h>

#include "core/text.h"

namespace ws {

// Encoding keeps an & or # in the token from ending its value; base must not already hold a query.
std::string node_url(std::string_view base, std::string_view token) {
  return fmt::format("{}?token={}", base, core::percent_encode(token));
}

std::string WsUrl::host_header() const {
  // Host ::1 on port 8080 gives [::1]:8080; a secure host on 443 is shown without its port.
  const bool default_port = port == (secure ? 443 : 80);
  const std::string shown = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  return default_port ? shown : fmt::format("{}:{}", shown, port);
}

namespace {

bool is_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

std::optional<WsUrl> parse_ws_url(std::string_view url) {
  WsUrl out;
  if (url.substr(0, 6) == "wss://") {
    out.secure = true;
    url.remove_prefix(6);
  } else if (url.substr(0, 5) == "ws://") {
    url.remove_prefix(5);
  } else {
    return std::nullopt;
  }
  if (url.find('#') != std::string_view::npos) return std::nullopt;
  // A query may follow the authority directly, so node:81?x=1 splits into node:81 and ?x=1.
  const auto target_at = url.find_first_of("/?");
  std::string_view authority = url.substr(0, target_at);
  std::string_view target = target_at == std::string_view::npos ? std::string_view{} : url.substr(target_at);
  if (authority.empty() || authority.find('@') != std::string_view::npos) return std::nullopt;

  std::string_view host;
  std::string_view port_text;
  if (authority.front() == '[') {
    const auto close = authority.find(']');
    if (close == std::string_view::npos || close == 1) return std::nullopt;
    host = authority.substr(1, close - 1);
    auto rest = authority.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return std::nullopt;
      port_text = rest.substr(1);
      if (port_text.empty()) return std::nullopt;
    }
  } else {
    // An IPv6 host without brackets fails: ::1 leaves the host empty, and fe80::1 leaves ":1" as
    // the port.
    const auto colon = authority.find(':');
    host = authority.substr(0, colon);
    if (colon != std::string_view::npos) {
      port_text = authority.substr(colon + 1);
      if (port_text.empty()) return std::nullopt;
    }
    if (host.empty()) return std::nullopt;
  }
  out.host = std::string(host);
  out.port = out.secure ? 443 : 80;
  if (!port_text.empty()) {
    if (!is_digits(port_text)) return std::nullopt;
    unsigned value = 0;
    auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), value);
    // Overflow shows up in ec, so 99999999999 is refused like 0 and 65536.
    if (ec != std::errc{} || end != port_text.data() + port_text.size() || value == 0 || value > 65535) {
      return std::nullopt;
    }
    out.port = static_cast<std::uint16_t>(value);
  }
  out.target = target.empty() ? "/" : std::string(target);
  // The request target must start with a slash: ?x=1 becomes /?x=1.
  if (out.target.front() == '?') out.target.insert(out.target.begin(), '/');
  return out;
}

bool is_loopback_host(std::string_view host) {
  if (host == "localhost" || host == "::1") return true;
  // 127.a.b.c in dotted decimal.
  if (host.substr(0, 4) != "127.") return false;
  int parts = 0;
  std::string_view rest = host;
  while (!rest.empty()) {
    const auto dot = rest.find('.');
    auto part = rest.substr(0, dot);
    // At most three digits reach stoi, so it cannot throw; the empty part in 127..0.1 fails
    // is_digits.
    if (!is_digits(part) || part.size() > 3 || std::stoi(std::string(part)) > 255) return false;
    ++parts;
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
    // A trailing dot, as in 127.0.0.1., is refused here.
    if (rest.empty()) return false;
  }
  // Short forms such as 127.1 count two parts and are not accepted.
  return parts == 4;
}

}  // namespace ws
