#pragma once

// The bridge's launch token. A client started on a fixed UI port keeps its
// token in a 0600 file in the user's runtime folder and takes it up again on
// the next start, so a page left open across a restart reconnects by itself;
// any other start makes a fresh one.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "core/result.h"

namespace shell {

// 256 random bits as 64 lowercase hex digits.
core::Result<std::string> random_bridge_token();

// The token kept in `keep_file` when it is ours, private and well-formed;
// else a fresh one, written there (0600, replaced atomically). Without a
// file, a fresh one. A file that cannot be written only costs the reuse.
core::Result<std::string> bridge_token(const std::optional<std::filesystem::path>& keep_file);

// Where a fixed-port client keeps its token: next to the single-instance
// socket, named by the port.
std::filesystem::path bridge_token_file(const std::filesystem::path& instance_socket, std::uint16_t port);

}  // namespace shell
