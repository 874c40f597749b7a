/*
 * Starts helper programs for tests, reads their output line by line, waits with deadlines and
 * manages the time scale that shortens waits. A ChildProcess spawns in its constructor and is
 * reaped once, by wait_exit or by the destructor; reaped_ records the former, so a pid that is no
 * longer ours is not signalled. Before each test a gtest listener puts back the time scale the
 * process began with, which undoes an earlier use_short_waits.
 */
#include "support/child_process.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "core/time_scale_override.h"
#include "core/timing.h"

#include <cstdlib>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace testing_support {

ChildProcess::ChildProcess(const std::string& program, const std::vector<std::string>& args, bool capture_stdout) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  int pipe_fds[2] = {-1, -1};
  if (capture_stdout) {
    // O_CLOEXEC keeps the original pipe ends out of the started program; the dup2 copy on
    // descriptor 1 does not carry that flag and stays open.
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
  } else {
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  }
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  std::vector<std::string> argv_text{program};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  // These pointers refer into argv_text, which must not change from here until the spawn; the list
  // has to end with a null pointer.
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  int rc = posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent drops its own write end, or reads would not see end of file after the child exits.
  if (capture_stdout) {
    ::close(pipe_fds[1]);
    out_fd_ = pipe_fds[0];
  }
  if (rc != 0) throw std::runtime_error("cannot start " + program);
}

ChildProcess::~ChildProcess() {
  if (!reaped_ && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  if (out_fd_ >= 0) ::close(out_fd_);
}

// Bytes after the newline stay in buffered_ for the next call, so a line already held is returned
// even when the limit is zero. End of file, an error or the deadline gives nothing, and an
// unfinished line stays buffered.
std::optional<std::string> ChildProcess::read_line(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (auto nl = buffered_.find('\n'); nl != std::string::npos) {
      std::string line = buffered_.substr(0, nl);
      buffered_.erase(0, nl + 1);
      return line;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (out_fd_ < 0 || left.count() <= 0) return std::nullopt;
    pollfd p{out_fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) != 1) return std::nullopt;
    char buf[512];
    ssize_t n = ::read(out_fd_, buf, sizeof buf);
    if (n <= 0) return std::nullopt;
    buffered_.append(buf, static_cast<std::size_t>(n));
  }
}

void ChildProcess::signal(int sig) const {
  if (!reaped_) ::kill(pid_, sig);
}

bool ChildProcess::wait_exit(std::chrono::milliseconds limit) {
  if (reaped_) return true;
  // With WNOHANG, waitpid gives 0 while the child still runs and its pid once it has been reaped.
  reaped_ = wait_until([this] { return ::waitpid(pid_, nullptr, WNOHANG) == pid_; }, limit);
  return reaped_;
}

std::uint16_t free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // The port stays zero, so the kernel picks an unused one at bind and getsockname reads it back.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // Tested before the deadline, so a zero limit still checks the condition once.
    if (condition()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

std::filesystem::path fixture_program(const std::string& name) {
  return std::filesystem::path(VELMORASTIC_BINARY_DIR) / "tests" / "fixtures" / name;
}

namespace {

// The time scale the process was started with (its environment's), which
// every test begins with: one process may run every suite, and a scale one
// test asked for must not reach the next.
struct StartingTimeScale {
  std::optional<std::string> environment;
  double factor;
};

const StartingTimeScale& starting_time_scale() {
  static const StartingTimeScale start = [] {
    // Copied into a string, since a later setenv may invalidate getenv's pointer.
    const char* raw = std::getenv("VELMORASTIC_TIME_SCALE");
    return StartingTimeScale{raw ? std::optional<std::string>(raw) : std::nullopt, core::time_scale()};
  }();
  return start;
}

class TimeScalePerTest : public ::testing::EmptyTestEventListener {
  void OnTestStart(const ::testing::TestInfo&) override {
    const auto& start = starting_time_scale();
    if (start.environment) {
      ::setenv("VELMORASTIC_TIME_SCALE", start.environment->c_str(), 1);
    } else {
      ::unsetenv("VELMORASTIC_TIME_SCALE");
    }
    core::set_time_scale(start.factor);
  }
};

const bool time_scale_per_test_installed = [] {
  // Runs during static initialisation, so the starting values are recorded before a test can
  // change them. The listener appended next belongs to gtest, which deletes it.
  starting_time_scale();
  ::testing::UnitTest::GetInstance()->listeners().Append(new TimeScalePerTest);
  return true;
}();

}  // namespace

void use_short_waits() {
  // A scale given to the whole run wins (a slow machine may ask for longer waits).
  if (starting_time_scale().environment) return;
  // Programs the test starts read the environment; this process reads the setter.
  ::setenv("VELMORASTIC_TIME_SCALE", "0.02", 1);
  core::set_time_scale(0.02);
}

}  // namespace testing_support
