#pragma once

// Unpacking engine packages: ZIP (deflate, bzip2, LZMA, XZ, zstd, PPMd) and
// gzip-compressed tar. Nothing is ever written outside the destination:
// absolute and climbing entries, links whose target leaves it and writes
// through a link are refused; setuid/setgid/sticky bits and ownership are not
// restored. Errors are in the user's words (a damaged package, a full disk
// …), the library's own logged beside them. Blocking: run them on the
// blocking pool.

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "core/result.h"

namespace download {

namespace texts {
inline constexpr std::string_view unpacked_too_large = "引擎包解压后超过 {} MB，疑似异常包，已拒绝";
inline constexpr std::string_view too_many_entries = "引擎包条目超过 {} 个，疑似异常包，已拒绝";
}  // namespace texts

// What one archive may unpack to: at most `size_factor` times its own size
// (never less than `min_bytes`, never more than `max_bytes`) and at most
// `max_entries` entries. Beyond either the unpack stops with an error, so a
// small archive cannot fill the disk.
struct ExtractLimits {
  std::uint64_t size_factor = 50;
  std::uint64_t min_bytes = std::uint64_t{64} << 20;
  std::uint64_t max_bytes = std::uint64_t{16} << 30;
  std::uint64_t max_entries = 200000;

  // The byte bound for an archive of that size.
  std::uint64_t bytes_for(std::uint64_t archive_bytes) const;
};

// Extracts every entry into the destination (an existing folder), replacing
// existing files. An absolute or climbing entry, or a link that leaves the
// destination, stops it with an error; entries already written stay.
core::Result<void> extract_zip(const std::filesystem::path& archive, const std::filesystem::path& destination,
                               const ExtractLimits& limits = {});

// Extracts a tar.gz into the destination with the archive's modification
// times. Leading root components are dropped; entries that climb out and
// links that leave the destination are skipped without error.
core::Result<void> extract_tar_gz(const std::filesystem::path& archive, const std::filesystem::path& destination,
                                  const ExtractLimits& limits = {});

}  // namespace download
