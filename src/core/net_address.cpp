#include "core/net_address.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <string>

namespace core::net {

namespace {

struct Range4 {
  std::uint32_t base;
  int prefix;
};

constexpr std::uint32_t v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  return (std::uint32_t{a} << 24) | (std::uint32_t{b} << 16) | (std::uint32_t{c} << 8) | d;
}

constexpr Range4 non_public_v4[] = {
    {v4(0, 0, 0, 0), 8},        // this network, the unspecified address among it
    {v4(10, 0, 0, 0), 8},       // private
    {v4(100, 64, 0, 0), 10},    // carrier NAT, also overlay networks of the owner's machines
    {v4(127, 0, 0, 0), 8},      // loopback
    {v4(169, 254, 0, 0), 16},   // link-local, cloud metadata services among it
    {v4(172, 16, 0, 0), 12},    // private
    {v4(192, 0, 0, 0), 24},     // protocol assignments
    {v4(192, 0, 2, 0), 24},     // documentation
    {v4(192, 88, 99, 0), 24},   // the former 6to4 relay anycast
    {v4(192, 168, 0, 0), 16},   // private
    {v4(198, 18, 0, 0), 15},    // benchmarking
    {v4(198, 51, 100, 0), 24},  // documentation
    {v4(203, 0, 113, 0), 24},   // documentation
    {v4(224, 0, 0, 0), 4},      // multicast
    {v4(240, 0, 0, 0), 4},      // reserved, the broadcast address among it
};

bool in_range(std::uint32_t address, const Range4& range) {
  const std::uint32_t mask = range.prefix == 0 ? 0 : ~std::uint32_t{0} << (32 - range.prefix);
  return (address & mask) == (range.base & mask);
}

bool is_public_v4(std::uint32_t address) {
  for (const auto& range : non_public_v4) {
    if (in_range(address, range)) return false;
  }
  return true;
}

using Bytes16 = std::array<std::uint8_t, 16>;

bool starts_with(const Bytes16& a, std::initializer_list<std::uint8_t> prefix) {
  std::size_t i = 0;
  for (auto byte : prefix) {
    if (a[i++] != byte) return false;
  }
  return true;
}

std::uint32_t low_v4(const Bytes16& a) { return v4(a[12], a[13], a[14], a[15]); }

std::uint32_t v4_at(const Bytes16& a, std::size_t i) { return v4(a[i], a[i + 1], a[i + 2], a[i + 3]); }

bool is_public_v6(const Bytes16& a) {
  // ::/96 holds the unspecified and loopback addresses and the old
  // IPv4-compatible form; ::ffff:0:0/96 is IPv4-mapped; 64:ff9b::/96 is
  // NAT64, which a gateway turns into the IPv4 address it carries.
  if (starts_with(a, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0})) return false;
  if (starts_with(a, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff})) return is_public_v4(low_v4(a));
  if (starts_with(a, {0, 0x64, 0xff, 0x9b, 0, 0, 0, 0, 0, 0, 0, 0})) return is_public_v4(low_v4(a));
  // 64:ff9b:1::/48, NAT64 of a local network, carries its IPv4 address at
  // a place of the network's choosing.
  if (starts_with(a, {0, 0x64, 0xff, 0x9b, 0, 0x01})) return false;
  if (starts_with(a, {0x01, 0, 0, 0, 0, 0, 0, 0})) return false;  // 100::/64 discard-only
  // 2002::/16, 6to4: the IPv4 address of the tunnel's end follows the prefix.
  if (starts_with(a, {0x20, 0x02})) return is_public_v4(v4_at(a, 2));
  // 2001::/32, Teredo: the server's IPv4 address, then the client's,
  // inverted, at the end; both are reached.
  if (starts_with(a, {0x20, 0x01, 0, 0})) return is_public_v4(v4_at(a, 4)) && is_public_v4(~low_v4(a));
  if (a[0] == 0x20 && a[1] == 0x01 && a[2] < 0x02) return false;  // the rest of 2001::/23, protocol assignments
  if (starts_with(a, {0x20, 0x01, 0x0d, 0xb8})) return false;      // 2001:db8::/32 documentation
  if (a[0] == 0x3f && a[1] == 0xff && (a[2] & 0xf0) == 0) return false;  // 3fff::/20 documentation
  if (a[0] == 0x5f && a[1] == 0x00) return false;                  // 5f00::/16 segment routing
  if ((a[0] & 0xfe) == 0xfc) return false;                     // fc00::/7 unique-local
  if (a[0] == 0xfe && (a[1] & 0xc0) == 0x80) return false;     // fe80::/10 link-local
  if (a[0] == 0xfe && (a[1] & 0xc0) == 0xc0) return false;     // fec0::/10 old site-local
  if (a[0] == 0xff) return false;                              // multicast
  return true;
}

}  // namespace

bool is_public_address(const sockaddr* address, socklen_t length) {
  if (!address) return false;
  if (address->sa_family == AF_INET && length >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
    sockaddr_in in{};
    std::memcpy(&in, address, sizeof in);
    return is_public_v4(ntohl(in.sin_addr.s_addr));
  }
  if (address->sa_family == AF_INET6 && length >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
    sockaddr_in6 in6{};
    std::memcpy(&in6, address, sizeof in6);
    Bytes16 bytes{};
    std::memcpy(bytes.data(), &in6.sin6_addr, bytes.size());
    return is_public_v6(bytes);
  }
  return false;
}

std::optional<bool> is_public_address_text(std::string_view text) {
  const std::string s(text);
  in_addr a4{};
  if (::inet_pton(AF_INET, s.c_str(), &a4) == 1) return is_public_v4(ntohl(a4.s_addr));
  in6_addr a6{};
  if (::inet_pton(AF_INET6, s.c_str(), &a6) == 1) {
    Bytes16 bytes{};
    std::memcpy(bytes.data(), &a6, bytes.size());
    return is_public_v6(bytes);
  }
  return std::nullopt;
}

}  // namespace core::net
