#pragma once

// Scratch files of engine runs and task media: one private folder of the
// client (0700, ours), names reduced to a safe set of characters, files
// created exclusively and removed by their owner on every path.

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include "core/result.h"
#include "platform/platform.h"
#include "platform/unique_fd.h"

namespace platform {

// The cache folder's "tmp" (the local data folder's when the folders carry
// no cache folder), created 0700 when missing. Refuses a folder that is a
// symlink, not a folder or not ours; tightens its mode to 0700 when it is ours.
core::Result<std::filesystem::path> private_temp_dir(const Folders& folders);

// The same check and creation for `dir` itself (its parents are created as
// needed with the default mode).
core::Result<std::filesystem::path> ensure_private_dir(const std::filesystem::path& dir);

// A name from outside input (an inference id, a media key) made safe as one
// file name: characters outside [A-Za-z0-9._-] become "_", at most 96 bytes,
// never empty, never starting with ".".
std::string safe_file_name(std::string_view name);

// A file the owner removes when it goes: success, failure, cancellation and
// time-out alike. Move-only.
class TempFile {
 public:
  // Creates dir/name (name as given: pass it through safe_file_name first)
  // with O_EXCL and mode 0600, never following a symlink. A leftover of that
  // name from an earlier run of ours is removed first.
  static core::Result<TempFile> create(const std::filesystem::path& dir, std::string_view name);

  TempFile(TempFile&& other) noexcept;
  TempFile& operator=(TempFile&& other) noexcept;
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile();

  const std::filesystem::path& path() const { return path_; }
  // The open descriptor (write end); -1 after close().
  int fd() const { return fd_.get(); }
  // Appends every byte; the error text on failure.
  core::Result<void> write(std::string_view bytes);
  // Closes the descriptor; the file stays until the owner goes.
  core::Result<void> close();

 private:
  TempFile(std::filesystem::path path, UniqueFd fd) : path_(std::move(path)), fd_(std::move(fd)) {}
  void remove();

  std::filesystem::path path_;
  UniqueFd fd_;
};

// Removes a path that someone else writes (an engine's output file) when the
// guard goes; a missing file is fine. Move-only.
class TempPathGuard {
 public:
  TempPathGuard() = default;
  explicit TempPathGuard(std::filesystem::path path) : path_(std::move(path)) {}
  TempPathGuard(TempPathGuard&& other) noexcept : path_(std::exchange(other.path_, {})) {}
  TempPathGuard& operator=(TempPathGuard&& other) noexcept;
  TempPathGuard(const TempPathGuard&) = delete;
  TempPathGuard& operator=(const TempPathGuard&) = delete;
  ~TempPathGuard() { remove(); }

  const std::filesystem::path& path() const { return path_; }
  void remove();

 private:
  std::filesystem::path path_;
};

}  // namespace platform
