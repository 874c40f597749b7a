/*
 * Checks which network addresses count as public and that HTTP requests limited to public
 * addresses refuse the rest. The first tests give the classifier address texts and raw socket
 * structures. The later ones run real requests against loopback servers, with redirects, an exempt
 * origin and a proxy, and count connections to show that a refused target was not contacted. The
 * form in which origins are written is checked last.
 */
#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdlib>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "core/http.h"
#include "core/net_address.h"
#include "support/loopback_server.h"

using testing_support::LoopbackServer;

namespace {

TEST(NetAddress, TellsPublicAddressesFromTheOwnersOwn) {
  const struct {
    const char* address;
    bool is_public;
  } cases[] = {
      {"8.8.8.8", true},
      {"1.1.1.1", true},
      {"9.9.9.9", true},
      {"192.0.1.255", true},
      {"198.17.255.255", true},
      {"198.20.0.0", true},
      {"172.15.255.255", true},
      {"172.32.0.0", true},
      {"100.63.255.255", true},
      {"100.128.0.0", true},
      {"11.0.0.1", true},
      {"0.0.0.0", false},
      {"0.1.2.3", false},
      {"127.0.0.1", false},
      {"127.255.255.254", false},
      {"10.0.0.1", false},
      {"10.255.255.255", false},
      {"172.16.0.1", false},
      {"172.31.255.255", false},
      {"192.168.1.1", false},
      {"169.254.169.254", false},
      {"100.64.0.1", false},
      {"224.0.0.1", false},
      {"239.255.255.250", false},
      {"255.255.255.255", false},
      {"192.0.0.8", false},
      {"192.0.2.5", false},
      {"192.88.99.1", false},
      {"198.18.0.5", false},
      {"198.19.255.255", false},
      {"198.51.100.5", false},
      {"203.0.113.5", false},
      {"2001:4860:4860::8888", true},
      {"2606:4700::1111", true},
      {"::ffff:8.8.8.8", true},
      {"64:ff9b::808:808", true},
      {"2002:808:808::1", true},
      {"2001:0:808:808::f7f7:f7f7", true},
      {"2001:200::1", true},
      {"2001:dc8::1", true},
      {"::", false},
      {"::1", false},
      {"fe80::1", false},
      {"febf:ffff::1", false},
      {"fec0::1", false},
      {"fc00::1", false},
      {"fd12:3456::1", false},
      {"ff02::1", false},
      {"::ffff:127.0.0.1", false},
      {"::ffff:10.1.2.3", false},
      {"::ffff:192.168.0.1", false},
      {"::ffff:169.254.1.1", false},
      {"::127.0.0.1", false},
      {"64:ff9b::a01:203", false},
      {"64:ff9b:1::7f00:1", false},
      {"64:ff9b:1::808:808", false},
      {"100::1", false},
      {"2001:db8::5", false},
      {"2001:2::1", false},
      {"2001:1ff::1", false},
      {"3fff::1", false},
      {"5f00::1", false},
      {"2002:7f00:1::1", false},
      {"2002:a00:1::1", false},
      {"2001:0:7f00:1::f7f7:f7f7", false},
      {"2001:0:808:808::80ff:fffe", false},
  };
  for (const auto& c : cases) {
    // Compared as optionals, so a row that could not be read as an address does not pass for a
    // private one.
    EXPECT_EQ(core::net::is_public_address_text(c.address), std::optional<bool>(c.is_public)) << c.address;
  }
  // No value means that the text is not an address, which differs from false. Host names are not
  // looked up here, and the brackets of a URL host must be removed first.
  EXPECT_EQ(core::net::is_public_address_text("example.com"), std::nullopt);
  EXPECT_EQ(core::net::is_public_address_text("[::1]"), std::nullopt);
}

TEST(NetAddress, ReadsSocketAddressesOfBothFamilies) {
  sockaddr_in v4{};
  v4.sin_family = AF_INET;
  ::inet_pton(AF_INET, "192.168.0.7", &v4.sin_addr);
  EXPECT_FALSE(core::net::is_public_address(reinterpret_cast<sockaddr*>(&v4), sizeof v4));
  ::inet_pton(AF_INET, "9.9.9.9", &v4.sin_addr);
  EXPECT_TRUE(core::net::is_public_address(reinterpret_cast<sockaddr*>(&v4), sizeof v4));
  // One byte short of the full structure: a truncated address counts as not public, although the
  // same bytes passed at full length just above.
  EXPECT_FALSE(core::net::is_public_address(reinterpret_cast<sockaddr*>(&v4), sizeof v4 - 1));
  sockaddr_in6 v6{};
  v6.sin6_family = AF_INET6;
  ::inet_pton(AF_INET6, "::ffff:10.0.0.1", &v6.sin6_addr);
  EXPECT_FALSE(core::net::is_public_address(reinterpret_cast<sockaddr*>(&v6), sizeof v6));
  ::inet_pton(AF_INET6, "2606:4700::1111", &v6.sin6_addr);
  EXPECT_TRUE(core::net::is_public_address(reinterpret_cast<sockaddr*>(&v6), sizeof v6));
  // A family other than IPv4 or IPv6 also gives false, so what cannot be judged is refused.
  sockaddr other{};
  other.sa_family = AF_UNIX;
  EXPECT_FALSE(core::net::is_public_address(&other, sizeof other));
}

TEST(HttpPublicOnly, ReachesLoopbackOnlyAtTheExemptOriginAndRefusesEveryOtherHopUntouched) {
  // Stands for a service that must stay out of reach. It would answer if asked, so only the
  // refusal keeps its body from the caller.
  LoopbackServer target([](const std::string&) { return LoopbackServer::reply(200, "secret"); });
  const std::string target_url = target.url("/admin");
  // The spaces around each path make it match as a whole within the request line. /same stays on
  // this server, while /hop leads to the port of `target`.
  LoopbackServer origin([&](const std::string& request) {
    if (request.find(" /hop ") != std::string::npos) return LoopbackServer::reply(302, "", "Location: " + target_url + "\r\n");
    if (request.find(" /same ") != std::string::npos) return LoopbackServer::reply(302, "", "Location: /media\r\n");
    return LoopbackServer::reply(200, "media");
  });
  // An origin is scheme, host and port with no path, so the exemption covers all paths on this one
  // port.
  const std::string exempt = "http://127.0.0.1:" + std::to_string(origin.port());
  // The exemption is matched by origin and not by resolved address: localhost on the same port is
  // refused, while HTTP in capitals is accepted. A redirect is judged again at its new address, so
  // starting at the exempt origin does not excuse the hop to another port.
  const struct {
    const char* name;
    std::string url;
    std::string exempt_origin;
    std::optional<std::string> body;  // none: refused
  } cases[] = {
      {"the exempt origin", origin.url("/media"), exempt, "media"},
      {"the exempt origin written in capitals", "HTTP://127.0.0.1:" + std::to_string(origin.port()) + "/media", exempt, "media"},
      {"a redirect within the exempt origin", origin.url("/same"), exempt, "media"},
      {"loopback without an exempt origin", origin.url("/media"), "", std::nullopt},
      {"another port of the exempt host", target_url, exempt, std::nullopt},
      {"the same port under another name", "http://localhost:" + std::to_string(origin.port()) + "/media", exempt,
       std::nullopt},
      {"a redirect from the exempt origin to another port", origin.url("/hop"), exempt, std::nullopt},
  };
  for (const auto& c : cases) {
    core::http::Request req;
    req.url = c.url;
    req.follow_redirects = true;
    req.connect_timeout = std::chrono::milliseconds(2000);
    // Keeps a proxy set in the environment from taking these requests, which must connect directly
    // for the address check to be what decides.
    req.use_proxy = false;
    req.public_only = core::http::PublicOnly{c.exempt_origin};
    auto r = core::http::perform(req);
    if (c.body) {
      ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().text;
      EXPECT_EQ(r->body, *c.body) << c.name;
      continue;
    }
    ASSERT_FALSE(r.has_value()) << c.name;
    // Kind, text and failure_words must agree, so a refusal can be told from an ordinary
    // connection error by code and by reader alike.
    EXPECT_EQ(r.error().kind, core::http::Failure::Kind::refused_address) << c.name;
    EXPECT_EQ(r.error().text, core::http::refused_address_text) << c.name;
    EXPECT_EQ(core::http::failure_words(r.error()), core::http::refused_address_text) << c.name;
  }
  // Two rows lead to this server, one directly and one by redirect. Zero connections shows that
  // the check comes before connecting and not after the reply.
  EXPECT_EQ(target.connections(), 0u);
}

TEST(HttpPublicOnly, ThroughAProxyTheTargetIsCheckedBeforeTheProxyHearsOfIt) {
  LoopbackServer proxy([](const std::string&) { return LoopbackServer::reply(200, "via proxy"); });
  // perform takes the proxy from the environment, so the variable has to be set before the first
  // request. The proxy is itself on loopback and is still used: the public-only rule applies to
  // the target.
  const std::string setting = "http://127.0.0.1:" + std::to_string(proxy.port());
  ::setenv("http_proxy", setting.c_str(), 1);
  const struct {
    const char* name;
    std::string url;
    bool reaches_proxy;
  } cases[] = {
      {"a private target", "http://10.1.2.3/x", false},
      {"a mapped loopback target", "http://[::ffff:127.0.0.1]:8080/x", false},
      // Only the proxy is connected to: the public address is never reached.
      {"a public target", "http://9.9.9.9/x", true},
  };
  for (const auto& c : cases) {
    // The server's count runs on across the rows, so each row is measured against its own starting
    // value.
    const auto before = proxy.connections();
    core::http::Request req;
    req.url = c.url;
    // No origin is exempt here, so the address of the target alone decides.
    req.public_only = core::http::PublicOnly{};
    auto r = core::http::perform(req);
    if (c.reaches_proxy) {
      ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().text;
      EXPECT_EQ(r->body, "via proxy") << c.name;
      // Exactly one new connection shows that the reply came through the proxy. In the refused
      // rows the count must not move, so the proxy does not even learn the private address.
      EXPECT_EQ(proxy.connections(), before + 1) << c.name;
    } else {
      ASSERT_FALSE(r.has_value()) << c.name;
      EXPECT_EQ(r.error().kind, core::http::Failure::Kind::refused_address) << c.name;
      EXPECT_EQ(proxy.connections(), before) << c.name;
    }
  }
  ::unsetenv("http_proxy");
}

TEST(HttpPublicOnly, UrlOriginFillsTheDefaultPortAndLowersTheCase) {
  // Path and query are dropped, and a missing port is filled in from the scheme, 443 or 80, so
  // that two spellings of one origin compare equal as text. IPv6 hosts keep their brackets, which
  // separate the address from the port. Text that is no URL gives no origin at all.
  EXPECT_EQ(core::http::url_origin("HTTPS://Example.COM/a?b"), "https://example.com:443");
  EXPECT_EQ(core::http::url_origin("http://127.0.0.1:8080/vmx"), "http://127.0.0.1:8080");
  EXPECT_EQ(core::http::url_origin("http://[::1]/"), "http://[::1]:80");
  EXPECT_EQ(core::http::url_origin("not a url"), std::nullopt);
}

}  // namespace
