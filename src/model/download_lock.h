#pragma once

// One writer per model file. While a download writes "<file>.part", it holds
// an exclusive flock on "<file>.download.lock" beside it, whichever model
// names the file and in whichever process: two catalog rows may share a file
// (a VAE, a projector), and two clients may share one home. flock, not fcntl
// locks, because two opens in one process must exclude each other as well.
// The lock lives in a file of its own because the partial file is renamed
// into place, emptied and replaced while the download runs.

#include <filesystem>
#include <optional>

#include "core/result.h"

namespace model {

// "<target name>.download.lock" beside the target (same naming rule as the
// partial file and the sidecar).
std::filesystem::path download_lock_path(const std::filesystem::path& target);

class DownloadLock {
 public:
  DownloadLock(DownloadLock&& other) noexcept;
  DownloadLock& operator=(DownloadLock&& other) noexcept;
  DownloadLock(const DownloadLock&) = delete;
  DownloadLock& operator=(const DownloadLock&) = delete;
  // Removes the lock file and unlocks it.
  ~DownloadLock();

  // Takes the lock without waiting: none while another download holds it.
  // Fails with the system's text when the lock file cannot be made.
  static core::Result<std::optional<DownloadLock>> try_take(const std::filesystem::path& lock_path);

 private:
  DownloadLock(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}
  void release();
  int fd_ = -1;
  std::filesystem::path path_;
};

// True while a download holds that lock (in this process or another). Makes
// no file.
bool download_lock_held(const std::filesystem::path& lock_path);

}  // namespace model
