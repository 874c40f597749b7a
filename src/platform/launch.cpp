/*
 * Starts helper programs directly through posix_spawnp and searches PATH for them. A launch
 * prepares signal state and standard streams for the child, spawns it, and hands its pid to a
 * detached thread that collects the exit status. The caller therefore learns whether the start
 * worked, but not how the program ended.
 */
#include "platform/launch.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

extern char** environ;

namespace platform {

namespace {

// posix_spawn's attributes and file actions, released on every path.
struct SpawnSetup {
  posix_spawnattr_t attr;
  posix_spawn_file_actions_t actions;
  SpawnSetup() {
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_init(&actions);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

}  // namespace

core::Result<void> launch_detached(const std::vector<std::string>& argv) {
  if (argv.empty() || argv[0].empty()) return core::Error{"no program"};
  SpawnSetup s;
  // The client blocks SIGINT/SIGTERM in every thread; children must not
  // inherit that.
  sigset_t none;
  sigemptyset(&none);
  sigset_t all;
  sigfillset(&all);
  posix_spawnattr_setsigmask(&s.attr, &none);
  // Ignored signals stay ignored across exec, so dispositions are reset as well as the mask.
  posix_spawnattr_setsigdefault(&s.attr, &all);
  posix_spawnattr_setflags(&s.attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  // Our standard output carries the UI line; helpers get /dev/null.
  posix_spawn_file_actions_addopen(&s.actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&s.actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&s.actions, 2, "/dev/null", O_WRONLY, 0);

  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  // The pointers refer to argv's own strings, which outlive the spawn call. The list must end in a
  // null pointer.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  pid_t pid = 0;
  // posix_spawnp returns the error number itself, so rc is used for the message and not errno.
  if (int rc = posix_spawnp(&pid, args[0], &s.actions, &s.attr, args.data(), environ); rc != 0) {
    return core::Error{std::string(argv[0]) + ": " + std::strerror(rc)};
  }
  // Until someone waits for it, an ended child stays a zombie. The wait is repeated when a signal
  // interrupts it.
  std::thread([pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return core::ok();
}

bool on_path(std::string_view program) {
  const char* path = std::getenv("PATH");
  if (!path) return false;
  std::string_view rest{path};
  while (true) {
    const auto colon = rest.find(':');
    // For the last entry colon is npos, and substr then takes all that is left. With
    // "/usr/bin::/bin" the entries are "/usr/bin", an empty one that is skipped, and "/bin".
    const std::string_view dir = rest.substr(0, colon);
    if (!dir.empty()) {
      const std::string candidate = std::string(dir) + "/" + std::string(program);
      // Directories pass the X_OK test too, hence the second check.
      if (::access(candidate.c_str(), X_OK) == 0 && std::filesystem::is_regular_file(candidate)) return true;
    }
    if (colon == std::string_view::npos) return false;
    rest.remove_prefix(colon + 1);
  }
}

}  // namespace platform
