/*
 * Chooses where side files live and writes log lines, whole files and JSON records. Log lines and
 * records go straight to a descriptor through write_whole(), with the newline already joined on,
 * while whole files go through a stream and a rename. JsonlLog opens its file anew for each
 * record, so a file removed in between is created again.
 */
#include "records.h"

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fake {

namespace {

bool write_whole(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

void write_line(int fd, std::string_view line) {
  std::string out{line};
  out += '\n';
  write_whole(fd, out);
}

}  // namespace

std::filesystem::path side_dir() {
  struct stat st{};
  std::error_code ec;
  // Only a regular file has a useful folder; for a pipe or terminal the link names something else.
  if (::fstat(STDOUT_FILENO, &st) == 0 && S_ISREG(st.st_mode)) {
    const auto target = std::filesystem::read_symlink("/proc/self/fd/1", ec);
    if (!ec && target.is_absolute()) return target.parent_path();
  }
  // Not logging to a file (the installer's "--version" check): beside the
  // program, never in whatever folder the caller happens to run in.
  const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::filesystem::path{"."} : self.parent_path();
}

std::filesystem::path path_from_env(const char* env_name, const std::filesystem::path& fallback) {
  const char* value = std::getenv(env_name);
  return value && *value ? std::filesystem::path{value} : fallback;
}

bool write_file_atomic(const std::filesystem::path& path, std::string_view content) {
  // The temporary file sits in the target's folder, so the rename stays on one filesystem; the
  // process id keeps two processes from sharing it.
  auto temp = path;
  temp += ".tmp." + std::to_string(::getpid());
  {
    std::ofstream out{temp, std::ios::binary | std::ios::trunc};
    if (!out.write(content.data(), static_cast<std::streamsize>(content.size()))) return false;
  }
  std::error_code ec;
  std::filesystem::rename(temp, path, ec);
  if (ec) std::filesystem::remove(temp, ec);
  return !ec;
}

void log_line(std::string_view line) { write_line(STDOUT_FILENO, line); }

void warn_line(std::string_view line) { write_line(STDERR_FILENO, line); }

void JsonlLog::append(const nlohmann::json& record) {
  if (!enabled()) return;
  // Invalid UTF-8 is replaced instead of throwing, and the indent of -1 keeps the record on one
  // line.
  std::string line = record.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  line += '\n';
  std::lock_guard lock{mutex_};
  const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) {
    warn_line("cannot append to " + path_.string());
    return;
  }
  write_whole(fd, line);
  ::close(fd);
}

}  // namespace fake
