/*
 * Runs a helper program with its standard output on a pipe and turns the captured bytes into
 * UTF-8. The child is started with posix_spawnp, and a poll loop collects output until end of
 * file, a read error or the deadline, after which the child is reaped. Decoding is a separate step
 * that callers apply to the result: valid UTF-8 passes through, and other bytes go through iconv
 * or a UTF-8 repair.
 */
#include "gpu/console.h"

#include <fcntl.h>
#include <iconv.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "core/text.h"

extern char** environ;

namespace gpu {

namespace {

// 4 MiB, or 4194304 bytes. It is tested before each append, so the result can exceed it by less
// than one read buffer.
constexpr std::size_t max_output_bytes = 4 << 20;

// Owns one descriptor. close() resets it to -1 so that the destructor does not close the number
// again, which might by then belong to another file. A copy would close it twice.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  void close() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

struct FileActions {
  posix_spawn_file_actions_t actions;
  FileActions() { posix_spawn_file_actions_init(&actions); }
  ~FileActions() { posix_spawn_file_actions_destroy(&actions); }
};

// Retries when a signal interrupts the wait, so the child is still reaped.
int wait_for_exit(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

}  // namespace

std::optional<ProgramOutput> run_console_program(const std::string& program, const std::vector<std::string>& args,
                                                 std::chrono::milliseconds limit) {
  int pipe_fds[2];
  // Close-on-exec keeps both pipe ends out of the child; the duplicate made on descriptor 1 does
  // not inherit the flag and stays open there.
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return std::nullopt;
  Fd read_end{pipe_fds[0]};
  Fd write_end{pipe_fds[1]};

  FileActions fa;
  posix_spawn_file_actions_addopen(&fa.actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa.actions, write_end.fd, 1);
  posix_spawn_file_actions_addopen(&fa.actions, 2, "/dev/null", O_WRONLY, 0);

  // The array points into program and args, which outlive the spawn call, and must end with a null
  // pointer.
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  pid_t pid = 0;
  if (posix_spawnp(&pid, program.c_str(), &fa.actions, nullptr, argv.data(), environ) != 0) return std::nullopt;
  // The parent has to drop its own write end, or the read below would never report end of file.
  write_end.close();

  ProgramOutput result;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  bool timed_out = false;
  char buf[8192];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timed_out = true;
      break;
    }
    pollfd p{read_end.fd, POLLIN, 0};
    // Waits at most one second at a time, which keeps the value within int for any limit; the
    // deadline is checked again on each pass.
    const int ready = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 1000)));
    if (ready < 0 && errno != EINTR) break;
    if (ready <= 0) continue;
    const ssize_t n = ::read(read_end.fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // Zero means that all write ends are closed, the normal end of output.
    if (n <= 0) break;
    // Output past the limit is still read but dropped, so the child does not block on a full pipe.
    if (result.out.size() < max_output_bytes) result.out.append(buf, static_cast<std::size_t>(n));
  }
  // The kill must precede the wait, which would otherwise last as long as the program. A killed
  // child is reaped too, so no zombie remains.
  if (timed_out) ::kill(pid, SIGKILL);
  const int status = wait_for_exit(pid);
  if (timed_out) return std::nullopt;
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

namespace {

constexpr std::string_view replacement = "\xEF\xBF\xBD";

// Decodes with iconv; each byte iconv rejects becomes one U+FFFD.
std::optional<std::string> iconv_decode(std::string_view bytes, const char* encoding) {
  iconv_t cd = ::iconv_open("UTF-8", encoding);
  if (cd == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
  std::string out;
  char* in = const_cast<char*>(bytes.data());
  std::size_t in_left = bytes.size();
  char chunk[4096];
  while (in_left > 0) {
    char* dst = chunk;
    std::size_t dst_left = sizeof chunk;
    const std::size_t rc = ::iconv(cd, &in, &in_left, &dst, &dst_left);
    out.append(chunk, sizeof chunk - dst_left);
    if (rc != static_cast<std::size_t>(-1)) continue;
    // E2BIG only means that the chunk is full. It was flushed above and iconv has advanced its
    // input, so the next pass continues from there.
    if (errno == E2BIG) continue;
    out += replacement;
    if (errno == EINVAL) break;  // incomplete sequence at the end
    // iconv stops at the rejected byte; stepping over it guarantees progress, and the call below
    // resets the conversion state.
    ++in;
    --in_left;
    ::iconv(cd, nullptr, nullptr, nullptr, nullptr);
  }
  ::iconv_close(cd);
  return out;
}

const char* code_page_encoding(std::uint32_t cp) {
  switch (cp) {
    case 874: return "CP874";
    case 932: return "CP932";
    case 936: return "GB18030";  // the WHATWG gbk decoder is the gb18030 one
    case 949: return "CP949";
    case 950: return "BIG5-HKSCS";
    case 1250: return "CP1250";
    case 1251: return "CP1251";
    case 1252: return "CP1252";
    case 1253: return "CP1253";
    case 1254: return "CP1254";
    case 1255: return "CP1255";
    case 1256: return "CP1256";
    case 1257: return "CP1257";
    case 1258: return "CP1258";
    default: return nullptr;
  }
}

}  // namespace

std::string decode_console_output(std::string_view bytes, std::uint32_t code_page) {
  if (core::is_valid_utf8(bytes)) return std::string(bytes);
  const char* encoding = code_page_encoding(code_page);
  if (!encoding) return core::to_valid_utf8(bytes);
  if (bytes.starts_with("\xEF\xBB\xBF")) return core::to_valid_utf8(bytes.substr(3));
  // A UTF-16 mark overrides the code page and is cut off so that it does not appear in the text.
  if (bytes.starts_with("\xFF\xFE")) encoding = "UTF-16LE", bytes.remove_prefix(2);
  else if (bytes.starts_with("\xFE\xFF")) encoding = "UTF-16BE", bytes.remove_prefix(2);
  // When iconv does not offer the encoding, the bytes are repaired as UTF-8 instead.
  return iconv_decode(bytes, encoding).value_or(core::to_valid_utf8(bytes));
}

}  // namespace gpu
