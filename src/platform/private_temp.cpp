/*
 * Provides a temporary folder that only the current user can enter, and files in it that are
 * deleted when their owner object goes. The folder is created or checked first, a file name can be
 * reduced to harmless characters, and the file is then created exclusively. TempFile owns both
 * descriptor and path, while TempPathGuard owns just a path; for both, an empty path means there
 * is nothing to delete.
 */
#include "platform/private_temp.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "core/fs.h"
#include "platform/platform.h"

namespace platform {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t max_temp_name_bytes = 96;

std::string errno_message(std::string_view what, const fs::path& path, int err) {
  return std::string(what) + " " + core::path_text(path) + ": " + std::strerror(err);
}

bool is_safe_name_char(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
         c == '-';
}

}  // namespace

core::Result<fs::path> ensure_private_dir(const fs::path& dir) {
  std::error_code ec;
  // The error code is not looked at, because a missing parent makes the mkdir below fail with its
  // own message.
  fs::create_directories(dir.parent_path(), ec);
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return core::Error{errno_message("mkdir", dir, errno)};
  struct stat st {};
  // lstat does not follow a symbolic link, so a link placed at this name fails the directory test
  // even when it points to a folder.
  if (::lstat(dir.c_str(), &st) != 0) return core::Error{errno_message("stat", dir, errno)};
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid()) {
    return core::Error{"unsafe temporary folder " + core::path_text(dir)};
  }
  // An existing folder of ours may have wider permissions; it is narrowed before use.
  if ((st.st_mode & 07777) != 0700 && ::chmod(dir.c_str(), 0700) != 0) {
    return core::Error{errno_message("chmod", dir, errno)};
  }
  return dir;
}

core::Result<fs::path> private_temp_dir(const Folders& folders) {
  const fs::path& base = folders.cache.empty() ? folders.local : folders.cache;
  if (base.empty()) return core::Error{"no folder for temporary files"};
  return ensure_private_dir(base / "tmp");
}

// Works byte by byte, so a two-byte UTF-8 character becomes two underscores. "../a b" turns into
// ".._a_b" and then, because of the leading dot, "_.._a_b".
std::string safe_file_name(std::string_view name) {
  std::string out;
  out.reserve(std::min(name.size(), max_temp_name_bytes));
  for (unsigned char c : name) {
    if (out.size() == max_temp_name_bytes) break;
    out.push_back(is_safe_name_char(c) ? static_cast<char>(c) : '_');
  }
  if (out.empty() || out.front() == '.') out.insert(out.begin(), '_');
  // The added underscore can bring a full-length name to 97 bytes, so it is cut again.
  if (out.size() > max_temp_name_bytes) out.resize(max_temp_name_bytes);
  return out;
}

// ---- TempFile ----------------------------------------------------------------------

core::Result<TempFile> TempFile::create(const fs::path& dir, std::string_view name) {
  const fs::path path = dir / std::string(name);
  constexpr int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
  int fd = ::open(path.c_str(), flags, 0600);
  if (fd < 0 && errno == EEXIST) {
    // Only we write in the private folder: the name is our own leftover.
    ::unlink(path.c_str());
    // Tried once more only. O_EXCL still applies, so a name that has reappeared gives an error and
    // is not opened.
    fd = ::open(path.c_str(), flags, 0600);
  }
  if (fd < 0) return core::Error{errno_message("create", path, errno)};
  return TempFile{path, UniqueFd{fd}};
}

TempFile::TempFile(TempFile&& other) noexcept
    : path_(std::exchange(other.path_, {})), fd_(std::move(other.fd_)) {}

TempFile& TempFile::operator=(TempFile&& other) noexcept {
  if (this != &other) {
    // The file held so far is deleted first, since its path is about to be overwritten.
    remove();
    path_ = std::exchange(other.path_, {});
    fd_ = std::move(other.fd_);
  }
  return *this;
}

TempFile::~TempFile() { remove(); }

core::Result<void> TempFile::write(std::string_view bytes) {
  if (!fd_) return core::Error{"write " + core::path_text(path_) + ": closed"};
  if (const int err = core::write_all(fd_.get(), bytes); err != 0) {
    return core::Error{errno_message("write", path_, err)};
  }
  return core::ok();
}

core::Result<void> TempFile::close() {
  if (!fd_) return core::ok();
  // Ownership is given up before closing, so the destructor cannot close the same number again
  // even if close reports an error. The file stays on disk until remove.
  const int fd = fd_.release();
  if (::close(fd) != 0) return core::Error{errno_message("close", path_, errno)};
  return core::ok();
}

void TempFile::remove() {
  fd_.reset();
  if (!path_.empty()) ::unlink(path_.c_str());
  // Clearing the path makes a second call do nothing, so an early remove followed by the
  // destructor cannot delete a newer file of the same name.
  path_.clear();
}

// ---- TempPathGuard -------------------------------------------------------------------

TempPathGuard& TempPathGuard::operator=(TempPathGuard&& other) noexcept {
  if (this != &other) {
    remove();
    path_ = std::exchange(other.path_, {});
  }
  return *this;
}

void TempPathGuard::remove() {
  if (!path_.empty()) ::unlink(path_.c_str());
  path_.clear();
}

}  // namespace platform
