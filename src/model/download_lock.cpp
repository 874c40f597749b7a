#include "model/download_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "core/log.h"
#include "core/text.h"
#include "model/download_sidecar.h"
#include "model/log.h"

namespace model {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view lock_suffix = ".download.lock";
// A holder that finishes between our open and our flock has removed the name;
// the next open makes a fresh file. A few rounds settle any such race.
constexpr int take_rounds = 8;

bool same_file(int fd, const fs::path& path) {
  struct stat held {};
  struct stat named {};
  if (::fstat(fd, &held) != 0 || ::lstat(path.c_str(), &named) != 0) return false;
  return held.st_dev == named.st_dev && held.st_ino == named.st_ino;
}

bool lock_unsupported(int err) { return err == ENOLCK || err == EOPNOTSUPP || err == ENOSYS || err == EINVAL; }

}  // namespace

fs::path download_lock_path(const fs::path& target) {
  std::string name = target.filename().native();
  if (name.empty() || !core::is_valid_utf8(name)) name = std::string(fallback_file_name);
  return target.parent_path() / (name + std::string(lock_suffix));
}

DownloadLock::DownloadLock(DownloadLock&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}

DownloadLock& DownloadLock::operator=(DownloadLock&& other) noexcept {
  if (this != &other) {
    release();
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
  }
  return *this;
}

DownloadLock::~DownloadLock() { release(); }

void DownloadLock::release() {
  if (fd_ < 0) return;
  // Removed while still held: whoever opened the old name meanwhile sees it
  // gone once it gets the lock, and starts over on a fresh file.
  if (same_file(fd_, path_)) ::unlink(path_.c_str());
  ::close(std::exchange(fd_, -1));
}

core::Result<std::optional<DownloadLock>> DownloadLock::try_take(const fs::path& lock_path) {
  for (int round = 0; round < take_rounds; ++round) {
    // Never through a link: the models folder may be shared, and the lock
    // would create or lock a file elsewhere. A link found there goes.
    const int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0 && errno == ELOOP) {
      logger()->warn("模型目录中的链接已移除，不跟随: {}", core::debug_path(lock_path));
      ::unlink(lock_path.c_str());
      continue;
    }
    if (fd < 0) return core::Error{std::strerror(errno)};
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      const int err = errno;
      if (err != EWOULDBLOCK && lock_unsupported(err)) {
        // A file system without locks still downloads, as before, unguarded.
        logger()->warn("模型目录不支持文件锁，下载不受并发保护: {}: {}", core::debug_path(lock_path), std::strerror(err));
        return std::optional<DownloadLock>{DownloadLock(fd, lock_path)};
      }
      ::close(fd);
      if (err == EWOULDBLOCK) return std::optional<DownloadLock>{};
      return core::Error{std::strerror(err)};
    }
    if (same_file(fd, lock_path)) return std::optional<DownloadLock>{DownloadLock(fd, lock_path)};
    ::close(fd);
  }
  return std::optional<DownloadLock>{};
}

bool download_lock_held(const fs::path& lock_path) {
  const int fd = ::open(lock_path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  const bool held = ::flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  ::close(fd);
  return held;
}

}  // namespace model
