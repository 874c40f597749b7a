#pragma once

// Writes small ZIP and tar.gz archives for the unpacking tests, entries
// exactly as given (names are not cleaned up: hostile names are the point).

#include <filesystem>
#include <string>
#include <vector>

namespace testing_support {

struct ArchiveEntry {
  enum class Type { file, dir, symlink, hardlink };
  std::string name;
  Type type = Type::file;
  std::string data;   // file content
  std::string link;   // symlink or hardlink target
  unsigned mode = 0644;

  static ArchiveEntry file(std::string name, std::string data, unsigned mode = 0644) {
    return {std::move(name), Type::file, std::move(data), {}, mode};
  }
  static ArchiveEntry symlink(std::string name, std::string target) {
    return {std::move(name), Type::symlink, {}, std::move(target), 0777};
  }
  static ArchiveEntry hardlink(std::string name, std::string target) {
    return {std::move(name), Type::hardlink, {}, std::move(target), 0644};
  }
};

enum class ArchiveFormat { zip, tar_gz };

// zip_stored: ZIP entries without compression (their bytes appear as given).

void write_archive(const std::filesystem::path& out, ArchiveFormat format, const std::vector<ArchiveEntry>& entries,
                   bool zip_stored = false);

}  // namespace testing_support
