/*
 * Supplies the launch token, from a kept file or from the kernel's random source. bridge_token
 * tries read_kept first; whatever that rejects leads to random_bridge_token and then write_kept.
 * Failing randomness is the only error returned to the caller.
 */
#include "shell/bridge_token.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include <fmt/format.h>

#include "core/log.h"

namespace shell {

namespace fs = std::filesystem;

namespace {

auto bridge_token_logger() { return core::logger("app_lib::shell"); }

constexpr std::size_t token_length = 64;

bool well_formed(const std::string& token) {
  if (token.size() != token_length) return false;
  for (char c : token) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// The kept token, when the file is a regular file of ours that nobody else can read.
std::optional<std::string> read_kept(const fs::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  std::string token;
  // The checks use the open descriptor, so they describe the very file that is read. Mode 0640 &
  // 077 gives 040 and is rejected; 0600 gives 0.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::getuid() && (st.st_mode & 077) == 0) {
    // One byte more than a token: a file with a trailing newline reads as 65 characters and fails
    // well_formed instead of being cut to fit.
    char buf[token_length + 1];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) token.assign(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (!well_formed(token)) return std::nullopt;
  return token;
}

bool write_kept(const fs::path& file, const std::string& token) {
  const fs::path temp = file.string() + ".tmp";
  ::unlink(temp.c_str());
  // O_EXCL fails on an existing name, hence the unlink above; the file is private from its
  // creation.
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  const bool written = ::write(fd, token.data(), token.size()) == static_cast<ssize_t>(token.size());
  const bool closed = ::close(fd) == 0;
  if (!written || !closed || std::rename(temp.c_str(), file.c_str()) != 0) {
    ::unlink(temp.c_str());
    return false;
  }
  return true;
}

}  // namespace

core::Result<std::string> random_bridge_token() {
  unsigned char bytes[32];
  std::size_t got = 0;
  // getrandom may return fewer bytes than asked or be interrupted by a signal, so the loop
  // continues from what it has.
  while (got < sizeof bytes) {
    const ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return core::Error{"getrandom failed"};
    }
    got += static_cast<std::size_t>(n);
  }
  std::string hex;
  hex.reserve(token_length);
  for (unsigned char b : bytes) hex += fmt::format("{:02x}", b);
  return hex;
}

core::Result<std::string> bridge_token(const std::optional<fs::path>& keep_file) {
  if (keep_file) {
    if (auto kept = read_kept(*keep_file)) return *kept;
  }
  auto token = random_bridge_token();
  if (!token) return token;
  if (keep_file && !write_kept(*keep_file, *token)) {
    bridge_token_logger()->warn("bridge token not kept: file={} errno={}", keep_file->string(), errno);
  }
  return token;
}

fs::path bridge_token_file(const fs::path& instance_socket, std::uint16_t port) {
  // For x.sock and port 8080 this gives x.sock.bridge-8080 in the same folder.
  fs::path file = instance_socket;
  file.replace_filename(fmt::format("{}.bridge-{}", instance_socket.filename().string(), port));
  return file;
}

}  // namespace shell
