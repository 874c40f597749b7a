#pragma once

// Unpacking engine packages: ZIP (deflate, bzip2, LZMA, XZ, zstd, PPMd) and
// gzip-compressed tar. Nothing is ever written outside the destination:
// absolute and climbing entries, links whose target leaves it and writes
// through a link are refused; setuid/setgid/sticky bits and ownership are not
// restored. Blocking: run them on the blocking pool.

#include <filesystem>

#include "core/result.h"

namespace download {

// Extracts every entry into the destination (an existing folder), replacing
// existing files. An absolute or climbing entry, or a link that leaves the
// destination, stops it with an error; entries already written stay.
core::Result<void> extract_zip(const std::filesystem::path& archive, const std::filesystem::path& destination);

// Extracts a tar.gz into the destination with the archive's modification
// times. Leading root components are dropped; entries that climb out and
// links that leave the destination are skipped without error.
core::Result<void> extract_tar_gz(const std::filesystem::path& archive, const std::filesystem::path& destination);

}  // namespace download
