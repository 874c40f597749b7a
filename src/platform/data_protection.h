#pragma once

// Per-user protection of small secrets at rest (what the data-protection API
// gives on Windows): a libsodium secretbox under a random key kept in a 0600
// key file of the given folder. The key file is made by the first protect.

#include <filesystem>
#include <string>
#include <string_view>

#include "core/result.h"

namespace platform {

// The key file inside key_dir.
std::filesystem::path protection_key_path(const std::filesystem::path& key_dir);

// The sealed form of plain; creates key_dir and the key when missing.
core::Result<std::string> protect_data(std::string_view plain, const std::filesystem::path& key_dir);

// The plain bytes of a sealed blob; fails when the key is missing or the
// blob was not sealed with it (tampered, truncated, another user's).
core::Result<std::string> unprotect_data(std::string_view sealed, const std::filesystem::path& key_dir);

// True when the bytes carry the sealed form's header.
bool is_protected(std::string_view data);

}  // namespace platform
