#pragma once

// Which addresses lie on the public internet. Task media names URLs chosen
// by whoever made the task; connecting them to the owner's own machine or
// network would let that party read and write local services.

#include <sys/socket.h>

#include <optional>
#include <string_view>

namespace core::net {

// False for loopback, private, shared (carrier NAT), link-local,
// unique-local, site-local, multicast, broadcast, documentation,
// benchmarking, protocol-assignment, reserved and unspecified
// ranges, IPv4 and IPv6, also in the IPv6 forms that carry an IPv4 address
// (mapped, compatible, NAT64); false for any other family.
bool is_public_address(const sockaddr* address, socklen_t length);

// The same for an address in text (IPv6 without brackets); none when the
// text is no numeric address.
std::optional<bool> is_public_address_text(std::string_view text);

}  // namespace core::net
