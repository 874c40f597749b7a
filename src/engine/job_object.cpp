/*
 * Starts engine programs with fork and execve and remembers their pids, so that their process
 * groups can be killed when the job is destroyed. spawn prepares descriptors, argv and environment
 * on the caller's thread, queues a closure for the spawner thread and blocks on a future until the
 * exec has succeeded or failed. mutex_ guards the request queue, the stop flag and both pid sets,
 * and is released while a request runs. A pid enters live_ after a successful exec and leaves it
 * through forget or once an adopted child has been reaped.
 */
#include "engine/job_object.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <future>
#include <map>
#include <system_error>

#include "core/log.h"
#include "state/app_state.h"

extern char** environ;

namespace engine {

namespace {

auto job_object_logger() { return core::logger("app_lib::engine::job_object"); }

// Everything the child needs, built before the fork: after it only
// async-signal-safe calls are allowed.
struct PreparedExec {
  std::string exe;
  std::vector<std::string> strings;  // owns argv and envp texts
  std::vector<char*> argv;
  std::vector<char*> envp;
  int stdin_fd = -1;
  int stdout_fd = -1;
  int stderr_fd = -1;
  // Compared with getppid() in the child, to notice a client that died between the fork and the
  // prctl.
  pid_t parent = 0;
  bool death_signal = true;
};

// The map holds the values and order the position of each name's first appearance. With A=1, B=2
// inherited and B=3, C=4 as extra, the result is A=1, B=3, C=4.
std::vector<std::string> merged_environment(const std::vector<std::pair<std::string, std::string>>& extra) {
  std::map<std::string, std::string> vars;
  std::vector<std::string> order;
  for (char** e = environ; e && *e; ++e) {
    std::string entry = *e;
    auto eq = entry.find('=');
    if (eq == std::string::npos) continue;
    auto name = entry.substr(0, eq);
    // emplace keeps the first value of a name that environ lists twice.
    if (vars.emplace(name, entry.substr(eq + 1)).second) order.push_back(name);
  }
  for (const auto& [name, value] : extra) {
    // second is true just for a new name, so a replaced variable keeps its inherited position.
    if (vars.insert_or_assign(name, value).second) order.push_back(name);
  }
  std::vector<std::string> out;
  out.reserve(order.size());
  for (const auto& name : order) out.push_back(name + "=" + vars[name]);
  return out;
}

// Moves fd onto target in the child; a descriptor already there loses its close-on-exec.
void place_fd(int fd, int target) {
  if (fd == target) {
    ::fcntl(target, F_SETFD, 0);
  } else {
    ::dup2(fd, target);
  }
}

// Runs between fork and execve and reports a failed exec by writing errno to error_fd. That
// descriptor is close-on-exec, so a successful execve closes it without a byte written, which
// fork_exec reads as success.
[[noreturn]] void exec_child(const PreparedExec& p, int error_fd) {
  ::setpgid(0, 0);
  if (p.death_signal) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The client may have died before the signal was armed.
    if (::getppid() != p.parent) ::_exit(127);
  }
  // A blocked signal mask survives execve; the engine would otherwise start with the signals
  // blocked that the forking thread had blocked.
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  // Ignored signals stay ignored across execve, so they are reset here. The calls for SIGKILL and
  // SIGSTOP fail, and that is ignored.
  for (int s = 1; s < NSIG; ++s) ::sigaction(s, &dfl, nullptr);
  place_fd(p.stdin_fd, 0);
  place_fd(p.stdout_fd, 1);
  place_fd(p.stderr_fd, 2);
  // Nothing of the client (sockets, files) leaks into the engine.
  ::syscall(SYS_close_range, 3u, ~0u, CLOSE_RANGE_CLOEXEC);
  ::execve(p.exe.c_str(), p.argv.data(), p.envp.data());
  // Saved at once, before another call can overwrite errno.
  int e = errno;
  ssize_t ignored = ::write(error_fd, &e, sizeof e);
  (void)ignored;
  ::_exit(127);
}

core::Error os_error(int err) { return core::Error{std::system_category().message(err)}; }

// Blocks until the child has execed or given up. A full int read from the pipe is the child's
// errno, for example ENOENT for a missing program; end of file means that the exec went through.
core::Result<pid_t> fork_exec(const PreparedExec& p) {
  int error_pipe[2];
  if (::pipe2(error_pipe, O_CLOEXEC) != 0) return os_error(errno);
  const pid_t pid = ::fork();
  if (pid < 0) {
    // close may change errno, so the fork's error is kept first.
    int e = errno;
    ::close(error_pipe[0]);
    ::close(error_pipe[1]);
    return os_error(e);
  }
  if (pid == 0) exec_child(p, error_pipe[1]);
  ::close(error_pipe[1]);
  // The parent has closed its own write end by now; with that copy open, the read would never see
  // end of file after a successful exec.
  int child_errno = 0;
  ssize_t n;
  do {
    n = ::read(error_pipe[0], &child_errno, sizeof child_errno);
  } while (n < 0 && errno == EINTR);
  ::close(error_pipe[0]);
  if (n == static_cast<ssize_t>(sizeof child_errno)) {
    // The failed child is reaped here because its pid never reaches live_, so nothing else would
    // wait for it.
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return os_error(child_errno);
  }
  return pid;
}

// A descriptor at 3 or above, so placing it on 0..2 in the child cannot clobber another.
int high_fd(int fd) { return fd >= 3 ? fd : ::fcntl(fd, F_DUPFD_CLOEXEC, 3); }

}  // namespace

EngineJob::EngineJob() {
  // When the thread cannot be created, thread_ stays non-joinable, which spawn and the destructor
  // test.
  try {
    thread_ = std::thread([this] { run_spawner(); });
  } catch (const std::system_error& e) {
    job_object_logger()->warn("engine spawner thread failed: {}", e.what());
  }
}

EngineJob::~EngineJob() {
  kill_all();
  {
    std::lock_guard lock{mutex_};
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void EngineJob::run_spawner() {
  std::unique_lock lock{mutex_};
  for (;;) {
    wake_.wait(lock, [this] { return stopping_ || !requests_.empty(); });
    // The wait ended with an empty queue, so stopping_ is set. Requests queued before the stop
    // still run first, so no caller is left waiting on its future.
    if (requests_.empty()) return;  // stopping
    auto request = std::move(requests_.front());
    requests_.pop_front();
    // Fork and exec run without the lock, so forget, adopt and kill_all need not wait for them.
    lock.unlock();
    request();
    lock.lock();
  }
}

core::Result<pid_t> EngineJob::spawn(const ChildCommand& command) {
  int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null_fd < 0) return os_error(errno);
  int stdin_fd = high_fd(null_fd);
  int stdout_fd = high_fd(command.stdout_fd >= 0 ? command.stdout_fd : null_fd);
  int stderr_fd = high_fd(command.stderr_fd >= 0 ? command.stderr_fd : null_fd);
  // high_fd returns its argument unchanged when that is 3 or above, so this closes just the
  // duplicates made here and null_fd, leaving the command's own descriptors open.
  auto close_extra = [&] {
    for (int fd : {stdin_fd, stdout_fd, stderr_fd}) {
      if (fd != null_fd && fd != command.stdout_fd && fd != command.stderr_fd && fd >= 0) ::close(fd);
    }
    ::close(null_fd);
  };
  if (stdin_fd < 0 || stdout_fd < 0 || stderr_fd < 0) {
    int e = errno;
    close_extra();
    return os_error(e);
  }

  PreparedExec p;
  p.exe = command.checked_exe.empty() ? command.exe : command.checked_exe;
  p.strings.push_back(command.exe);
  for (const auto& a : command.args) p.strings.push_back(a);
  // Counted before the environment is appended: a program with two arguments gives 3, so strings 0
  // to 2 go to argv and the rest to envp.
  const std::size_t argc = p.strings.size();
  for (auto& e : merged_environment(command.env)) p.strings.push_back(std::move(e));
  // Pointers are taken only once strings is complete; a later push_back could reallocate it and
  // leave them dangling.
  for (std::size_t i = 0; i < p.strings.size(); ++i) {
    (i < argc ? p.argv : p.envp).push_back(p.strings[i].data());
  }
  p.argv.push_back(nullptr);
  p.envp.push_back(nullptr);
  p.stdin_fd = stdin_fd;
  p.stdout_fd = stdout_fd;
  p.stderr_fd = stderr_fd;
  p.parent = ::getpid();
  // Without the spawner the fork happens on the caller's thread, and the end of that thread would
  // kill the engine.
  p.death_signal = thread_.joinable();

  core::Result<pid_t> outcome = os_error(EINVAL);
  if (thread_.joinable()) {
    std::promise<core::Result<pid_t>> done;
    auto future = done.get_future();
    {
      std::lock_guard lock{mutex_};
      // The closure refers to p and done on this stack frame; future.get() below keeps the frame
      // alive until the value is set.
      requests_.push_back([&] { done.set_value(fork_exec(p)); });
    }
    wake_.notify_one();
    outcome = future.get();
  } else {
    outcome = fork_exec(p);
  }
  close_extra();

  if (outcome) {
    std::lock_guard lock{mutex_};
    live_.insert(*outcome);
    reap_adopted_locked();
  }
  return outcome;
}

void EngineJob::forget(pid_t pid) {
  std::lock_guard lock{mutex_};
  live_.erase(pid);
  adopted_.erase(pid);
}

void EngineJob::adopt(pid_t pid) {
  std::lock_guard lock{mutex_};
  // A pid already forgotten is not in live_ and must not be waited for again.
  if (live_.count(pid)) adopted_.insert(pid);
  reap_adopted_locked();
}

// The caller must hold mutex_. waitpid returns 0 for a child still running, which stays in the
// set; a reaped child and an error such as ECHILD both drop the pid from both sets.
void EngineJob::reap_adopted_locked() {
  for (auto it = adopted_.begin(); it != adopted_.end();) {
    pid_t r = ::waitpid(*it, nullptr, WNOHANG);
    if (r == 0) {
      ++it;
      continue;
    }
    live_.erase(*it);
    it = adopted_.erase(it);
  }
}

void EngineJob::kill_all() {
  std::lock_guard lock{mutex_};
  for (pid_t pid : live_) signal_process_tree(pid, SIGKILL);
  reap_adopted_locked();
}

// Zero and negative pids are refused because kill gives them another meaning: 0 is the caller's
// own group. For pid 4242 leading group 4242 the signal goes to -4242; if that send fails, pid
// 4242 alone is tried.
bool signal_process_tree(pid_t pid, int sig) {
  if (pid <= 0) return false;
  if (::getpgid(pid) == pid && ::kill(-pid, sig) == 0) return true;
  return ::kill(pid, sig) == 0;
}

std::shared_ptr<EngineJob> init_engine_job_object(state::AppState& state) {
  return state.engine_job.with([](std::shared_ptr<EngineJob>& job) {
    if (!job) job = std::make_shared<EngineJob>();
    return job;
  });
}

std::shared_ptr<EngineJob> existing_engine_job(state::AppState& state) { return state.engine_job.get(); }

}  // namespace engine
