/*
 * Provides a per-user folder under the system's temporary directory and turns ids into names that
 * fit as a single path part. The folder is checked on every call, not only when it is created.
 */
#include "engine/scratch.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "state/app.h"

namespace engine {

namespace fs = std::filesystem;

core::Result<fs::path> scratch_dir(state::App&) {
  std::error_code ec;
  const fs::path base = fs::temp_directory_path(ec);
  if (ec) return core::Error{ec.message()};
  const fs::path dir = base / fmt::format("velmorastic-tasks-{}", ::getuid());
  // An existing folder is fine here; the next step judges it.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return core::Error{std::system_category().message(errno)};
  struct stat st {};
  // lstat does not follow links, so a symbolic link fails the directory test. The mask refuses any
  // group or other permission: 0700 & 0077 is 0, while 0755 & 0077 is 0055.
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid() || (st.st_mode & 0077) != 0) {
    return core::Error{fmt::format("临时目录不安全: {}", dir.string())};
  }
  return dir;
}

std::string scratch_name_part(std::string_view id) {
  std::string out;
  for (char c : id.substr(0, 96)) {
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '_' || c == '.';
    out.push_back(keep ? c : '_');
  }
  // The prefix turns "" into "_" and ".." into "_..", so the result never names the folder itself
  // or its parent.
  if (out.empty() || out == "." || out == "..") out.insert(out.begin(), '_');
  return out;
}

}  // namespace engine
