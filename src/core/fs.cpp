/*
 * Reads, writes and checks files, reporting failures as error values or empty results. An atomic
 * write puts the content into a marked temporary file beside the target, pushes it through the
 * descriptor loop, then renames it. The name check and the cleanup rely on the same marker and
 * suffix format, so these must change together. The path checks at the end work on text alone,
 * without touching the disk.
 */
#include "core/fs.h"

#include "core/text.h"

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>

namespace core {

namespace fs = std::filesystem;

Result<std::string> read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  // An empty file passes both checks and gives an empty string, not an error.
  if (!in) return Error{std::strerror(errno)};
  std::ostringstream buf;
  buf << in.rdbuf();
  if (in.bad()) return Error{"read failed"};
  return buf.str();
}

namespace {

constexpr std::string_view temp_marker = ".tmp-";

std::string random_suffix() {
  // One generator per thread, so concurrent writers need no lock.
  static thread_local std::mt19937_64 gen{std::random_device{}()};
  return std::to_string(gen());
}

}  // namespace

bool is_atomic_temp_name(std::string_view name) {
  // The last marker counts, as a target's own name may contain one: "a.tmp-1.tmp-2" is judged by
  // "2". A name that starts with its only marker has no target and is refused.
  const auto at = name.rfind(temp_marker);
  if (at == std::string_view::npos || at == 0) return false;
  const std::string_view digits = name.substr(at + temp_marker.size());
  // A 64-bit number in decimal: at most 20 digits.
  if (digits.empty() || digits.size() > 20) return false;
  return std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::vector<std::string> remove_stale_temp_files(const fs::path& dir) {
  std::vector<std::string> removed;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return removed;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().string();
    std::error_code type_ec;
    // is_regular_file follows links, so a link to a regular file needs the separate symlink test
    // to be kept.
    if (!is_atomic_temp_name(name) || !it->is_regular_file(type_ec) || it->is_symlink(type_ec)) continue;
    if (::unlink(it->path().c_str()) == 0) removed.push_back(name);
  }
  return removed;
}

Result<void> write_file_atomic(const fs::path& path, std::string_view content, std::optional<unsigned> mode,
                               bool sync) {
  fs::path tmp = path;
  tmp += std::string(temp_marker) + random_suffix();
  const mode_t create_mode = mode ? static_cast<mode_t>(*mode) : 0644;
  // O_EXCL makes a suffix collision fail with EEXIST instead of overwriting another writer's file.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, create_mode);
  if (fd < 0) return Error{std::strerror(errno)};
  // The umask may have cleared bits at open; fchmod sets the requested mode exactly.
  if (mode) ::fchmod(fd, static_cast<mode_t>(*mode));
  if (const int err = write_all(fd, content); err != 0) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return Error{std::strerror(err)};
  }
  if ((sync && ::fsync(fd) != 0) || ::close(fd) != 0) {
    std::string cause = std::strerror(errno);
    ::unlink(tmp.c_str());
    return Error{cause};
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    // Copied before unlink, which may change errno.
    std::string cause = std::strerror(errno);
    ::unlink(tmp.c_str());
    return Error{cause};
  }
  return ok();
}

int write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return EIO;  // would never make progress
    // After a short write of 4 bytes out of 10, the next turn sends the remaining 6.
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

Result<void> create_dirs(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return Error{ec.message()};
  return ok();
}

Result<void> create_private_dirs(const fs::path& dir) {
  if (auto made = create_dirs(dir); !made) return made;
  // Opened without following a link: the mode change is the folder's own.
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  // A link as the last component, or a folder that cannot be opened, keeps its mode and still
  // counts as success.
  if (fd < 0) return ok();
  struct stat st{};
  if (::fstat(fd, &st) == 0 && st.st_uid == ::geteuid() && (st.st_mode & 077) != 0) {
    // Clears only the bits for group and others: 0755 becomes 0700, while 0500 would stay as it
    // is.
    if (::fchmod(fd, st.st_mode & 07700) != 0) {
      const int err = errno;
      ::close(fd);
      return Error{std::strerror(err)};
    }
  }
  ::close(fd);
  return ok();
}

std::optional<std::uintmax_t> file_size(const fs::path& path) {
  std::error_code ec;
  // Follows links, so a link to a regular file gives the target's size; a folder gives nothing.
  auto st = fs::status(path, ec);
  if (ec || !fs::is_regular_file(st)) return std::nullopt;
  auto size = fs::file_size(path, ec);
  if (ec) return std::nullopt;
  return size;
}

bool is_inside(const fs::path& path, const fs::path& dir) {
  auto p = path.lexically_normal();
  auto d = dir.lexically_normal();
  if (!d.empty() && !d.has_filename()) d = d.parent_path();  // drop a trailing separator
  auto pi = p.begin();
  for (auto di = d.begin(); di != d.end(); ++di, ++pi) {
    // Whole components are compared, so "/a/bc" is not inside "/a/b".
    if (pi == p.end() || *pi != *di) return false;
  }
  // Something must remain after the prefix: a folder is not inside itself.
  return pi != p.end();
}

std::string path_text(const fs::path& path) { return to_valid_utf8(path.native()); }

bool is_plain_file_name(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  // The explicit length keeps the NUL in the set; a plain literal would end before it.
  if (name.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos) return false;
  const bool drive = name.size() >= 2 && name[1] == ':' &&
                     ((name[0] >= 'A' && name[0] <= 'Z') || (name[0] >= 'a' && name[0] <= 'z'));
  return !drive;
}

Result<fs::path> join_file_name(const fs::path& dir, std::string_view name) {
  // An absolute right-hand side would replace dir in operator/; a plain name has no slash, so it
  // cannot.
  if (is_plain_file_name(name)) return dir / fs::path(std::string(name));
  std::string shown;  // a NUL written out, so the text stays readable
  for (char c : debug_quoted(to_valid_utf8(name))) shown += c == '\0' ? std::string("\\0") : std::string(1, c);
  return Error{fmt::format(fmt::runtime(unsafe_file_name_text), shown)};
}

}  // namespace core
