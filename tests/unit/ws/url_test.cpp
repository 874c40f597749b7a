/*
 * Checks how WebSocket URLs are built, split into parts and classed as local, without opening a
 * connection. The parser and the host check run over tables of cases; SCOPED_TRACE puts the
 * failing input in the message.
 */
#include "ws/url.h"

#include <gtest/gtest.h>

namespace {

// Reserved characters in the token must be percent-encoded: left bare, the & would start a second
// parameter, admin=1, and the # would cut the rest off as a fragment.
TEST(NodeUrl, TheTokenCannotChangeTheQuery) {
  EXPECT_EQ(ws::node_url("wss://h/ws/node", "abc123"), "wss://h/ws/node?token=abc123");
  EXPECT_EQ(ws::node_url("wss://h/ws/node", "a+b/c&admin=1#x"), "wss://h/ws/node?token=a%2Bb%2Fc%26admin%3D1%23x");
}

// The host loses its IPv6 brackets while host_header() puts them back, and the header leaves out
// port 443 for wss. A missing path becomes "/", even before a query.
TEST(ParseWsUrl, TakesOnlyWebSocketUrlsWithAHost) {
  const struct {
    const char* url;
    bool ok;
    bool secure;
    const char* host;
    unsigned port;
    const char* target;
    const char* host_header;
  } cases[] = {
      {"wss://api.example.com/ws/node?token=t", true, true, "api.example.com", 443, "/ws/node?token=t", "api.example.com"},
      {"ws://127.0.0.1:4000/ws/node", true, false, "127.0.0.1", 4000, "/ws/node", "127.0.0.1:4000"},
      {"ws://[::1]:81?token=x", true, false, "::1", 81, "/?token=x", "[::1]:81"},
      {"wss://h:443", true, true, "h", 443, "/", "h"},
      {"http://h/ws", false, false, "", 0, "", ""},
      {"WSS://h/ws", false, false, "", 0, "", ""},  // scheme case matters here: our own settings
      {"wss://user:pw@h/ws", false, false, "", 0, "", ""},
      {"wss:///ws", false, false, "", 0, "", ""},
      {"wss://h:0/ws", false, false, "", 0, "", ""},
      {"wss://h:65536/ws", false, false, "", 0, "", ""},
      {"wss://h:/ws", false, false, "", 0, "", ""},
      {"wss://h/ws#frag", false, false, "", 0, "", ""},
      {"ws://[::1/ws", false, false, "", 0, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto parsed = ws::parse_ws_url(c.url);
    ASSERT_EQ(parsed.has_value(), c.ok);
    // A refused URL has no parsed value to look into.
    if (!c.ok) continue;
    EXPECT_EQ(parsed->secure, c.secure);
    EXPECT_EQ(parsed->host, c.host);
    EXPECT_EQ(parsed->port, c.port);
    EXPECT_EQ(parsed->target, c.target);
    EXPECT_EQ(parsed->host_header(), c.host_header);
  }
}

// The whole name must match, so a 127. prefix or a localhost prefix is not enough.
TEST(IsLoopbackHost, OnlyTheLocalMachine) {
  const struct {
    const char* host;
    bool loopback;
  } cases[] = {
      {"127.0.0.1", true}, {"127.1.2.3", true}, {"::1", true},        {"localhost", true},
      {"127.0.0", false},  {"127.0.0.256", false}, {"127.evil.com", false}, {"128.0.0.1", false},
      {"10.0.0.1", false}, {"example.com", false}, {"localhost.example", false}, {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(ws::is_loopback_host(c.host), c.loopback);
  }
}

}  // namespace
