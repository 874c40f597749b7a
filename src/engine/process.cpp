/*
 * Starts, watches and stops the engine child of a process slot whose lock the caller holds. A
 * start frees the port, opens the log, publishes the access key, spawns on the blocking pool and
 * then polls the health path until the engine answers, dies or runs out of attempts. EngineChild
 * owns the pidfd and the duty to reap; a handle dropped while its child is unreaped passes the pid
 * to the shared EngineJob. Starts and stops advance the slot's generation counter, even a stop
 * that finds no child.
 */
#include "engine/process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <system_error>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "core/fs.h"
#include "core/http.h"
#include "core/log.h"
#include "core/timing.h"
#include "engine/engine_dir.h"
#include "engine/job_object.h"
#include "engine/port_reclaim.h"
#include "engine/registry.h"
#include "state/app.h"
#include "platform/unique_fd.h"

namespace engine {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

auto process_logger() { return core::logger("app_lib::engine::process"); }

constexpr std::chrono::milliseconds ready_attempt_pause{1000};
constexpr std::chrono::milliseconds ready_probe_timeout{2000};
constexpr std::chrono::milliseconds exit_poll_pause{50};

std::string os_error_text(int err) { return std::system_category().message(err); }

using platform::UniqueFd;

// "llama-server.log" → "llama-server.log.{n}": the extension "log" becomes "log.{n}".
fs::path rotated_name(const fs::path& log, int n) {
  fs::path copy = log;
  copy.replace_extension(log.extension().string() + "." + std::to_string(n));
  return copy;
}

// One readiness probe: true on a 2xx answer.
core::Task<bool> probe_ready(state::App& app, const std::string& url) {
  core::http::Request request;
  request.url = url;
  request.total_timeout = ready_probe_timeout;
  // The URL is a loopback address, which a proxy would resolve to its own machine.
  request.use_proxy = false;
  auto response = co_await core::http::send(app.runtime(), std::move(request));
  // A refused connection or a timeout leaves no response and counts as not ready.
  co_return response && response->status >= 200 && response->status <= 299;
}

}  // namespace

// ---- EngineChild ----

EngineChild::EngineChild(pid_t pid, int pidfd, std::shared_ptr<EngineJob> job)
    : pid_(pid), pidfd_(pidfd), job_(std::move(job)) {}

// The source is left with no pid, no pidfd and reaped set, so its destructor neither closes the
// descriptor nor hands the child to the job a second time.
EngineChild::EngineChild(EngineChild&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      pidfd_(std::exchange(other.pidfd_, -1)),
      job_(std::move(other.job_)),
      reaped_(std::exchange(other.reaped_, true)),
      exit_code_(other.exit_code_),
      term_signal_(other.term_signal_) {}

EngineChild& EngineChild::operator=(EngineChild&& other) noexcept {
  if (this != &other) {
    // The child held so far goes to its job and its pidfd is closed before the members are
    // overwritten; otherwise both would be lost.
    release();
    pid_ = std::exchange(other.pid_, -1);
    pidfd_ = std::exchange(other.pidfd_, -1);
    job_ = std::move(other.job_);
    reaped_ = std::exchange(other.reaped_, true);
    exit_code_ = other.exit_code_;
    term_signal_ = other.term_signal_;
  }
  return *this;
}

EngineChild::~EngineChild() { release(); }

void EngineChild::release() {
  if (pidfd_ >= 0) ::close(pidfd_);
  pidfd_ = -1;
  // Must run before job_ and pid_ are cleared. A reaped child is left out, since the kernel may
  // already have given its pid to another process.
  if (!reaped_ && pid_ > 0 && job_) job_->adopt(pid_);
  job_.reset();
  pid_ = -1;
  reaped_ = true;
}

bool EngineChild::has_exited() {
  // After reaping, the pid is not asked about again, because it may belong to another process by
  // then.
  if (reaped_) return true;
  int status = 0;
  const pid_t reaped = ::waitpid(pid_, &status, WNOHANG);
  if (reaped == 0) return false;
  // A result of -1, for instance when the child was reaped elsewhere, also counts as exited;
  // exit_code_ and term_signal_ then both stay empty.
  reaped_ = true;
  if (reaped == pid_ && WIFEXITED(status)) exit_code_ = WEXITSTATUS(status);
  if (reaped == pid_ && WIFSIGNALED(status)) term_signal_ = WTERMSIG(status);
  if (job_) job_->forget(pid_);
  return true;
}

void EngineChild::kill() {
  // An unreaped child keeps its pid reserved, even as a zombie, so the signal cannot hit a
  // newcomer with the same number. This does not wait for the exit.
  if (!reaped_) signal_process_tree(pid_, SIGKILL);
}

core::Task<void> EngineChild::wait() {
  auto executor = co_await asio::this_coro::executor;
  if (has_exited()) co_return;
  // A duplicate, because the stream descriptor closes what it is given, while pidfd_ stays with
  // this object until release().
  int fd = pidfd_ >= 0 ? ::fcntl(pidfd_, F_DUPFD_CLOEXEC, 0) : -1;
  if (fd >= 0) {
    // The pidfd turns readable when the child exits.
    asio::posix::stream_descriptor exit_signal(executor, fd);
    while (!has_exited()) {
      co_await exit_signal.async_wait(asio::posix::stream_descriptor::wait_read, asio::use_awaitable);
    }
    co_return;
  }
  // Reached without a usable pidfd: asks every 50 ms instead.
  asio::steady_timer pause(executor);
  while (!has_exited()) {
    pause.expires_after(exit_poll_pause);
    co_await pause.async_wait(asio::use_awaitable);
  }
}

// ---- EngineProcess ----

core::Task<LockedProcess> EngineProcess::lock() {
  auto guard = co_await mutex_.lock();
  // The guard moves into the result, so the lock lasts as long as the LockedProcess does.
  co_return LockedProcess{std::move(guard), &state_, this};
}

std::optional<LockedProcess> EngineProcess::try_lock() {
  auto guard = mutex_.try_lock();
  if (!guard) return std::nullopt;
  return LockedProcess{std::move(*guard), &state_, this};
}

void LockedProcess::set_access_key(std::string key) { owner_->set_access_key(std::move(key)); }

// ---- spawning ----

core::Result<EngineChild> spawn_engine_child(state::App& app, const ChildCommand& command) {
  // The program that runs is the file checked here: nobody else can change
  // what its resolved path names by the time of the exec.
  auto program = check_program_path(command.exe);
  if (!program) return std::move(program).error();
  ChildCommand checked = command;
  checked.checked_exe = program->native();
  auto job = init_engine_job_object(app.state());
  auto pid = job->spawn(checked);
  if (!pid) return std::move(pid).error();
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, *pid, 0));
  return EngineChild{*pid, pidfd, std::move(job)};
}

core::Task<core::Result<void>> start_engine_process(state::App& app, LockedProcess& slot, LaunchSpec spec) {
  // has_exited() also reaps, so a child that ended on its own does not block a new start.
  if (slot->child && !slot->child->has_exited()) {
    process_logger()->info("engine process already running");
    co_return core::ok();
  }

  // Comes after the check above, because a child still running in this slot could be the one
  // holding the port.
  auto reclaimed = co_await reclaim_engine_port(app, spec.port);
  if (!reclaimed) co_return core::Error{"引擎端口回收失败: " + reclaimed.error().text};

  struct stat exe_stat {};
  if (::stat(spec.exe.c_str(), &exe_stat) != 0) {
    co_return core::Error{fmt::format("引擎可执行文件不存在: {}（请先在设置中安装对应引擎运行时）", spec.exe)};
  }

  if (spec.log_path.has_parent_path()) {
    if (auto made = core::create_private_dirs(spec.log_path.parent_path()); !made) {
      co_return core::Error{"无法创建日志目录: " + made.error().text};
    }
  }
  // Before the open: a descriptor opened earlier would follow the renamed file, and the engine
  // would write into log.1.
  rotate_engine_log(spec.log_path);

  // Append mode keeps the output of earlier runs, and close-on-exec keeps the descriptor out of
  // unrelated children.
  UniqueFd out_fd{::open(spec.log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600)};
  if (!out_fd) co_return core::Error{"无法打开日志文件: " + os_error_text(errno)};
  (void)::fchmod(out_fd.get(), 0600);  // also a log an earlier run left open to others
  UniqueFd err_fd{::fcntl(out_fd.get(), F_DUPFD_CLOEXEC, 0)};
  if (!err_fd) co_return core::Error{os_error_text(errno)};

  // Before the spawn: a request that reaches the new child must already carry its key.
  slot.set_access_key(spec.access_key);
  ChildCommand command{spec.exe, spec.args, spec.env, out_fd.get(), err_fd.get()};
  auto child = co_await app.runtime().spawn_blocking([&app, &command] { return spawn_engine_child(app, command); });
  out_fd.reset();
  err_fd.reset();
  if (!child) co_return core::Error{fmt::format("启动引擎进程失败（{}）: {}", spec.exe, child.error().text)};

  // Stored before the readiness wait, so that the failure path below finds the child and can stop
  // it.
  slot->child.emplace(std::move(*child));
  // fetch_add returns the old value: with 4 stored, this start is generation 5.
  const auto generation = slot->generation->fetch_add(1) + 1;
  process_logger()->info("engine spawned (generation {}, port {}), waiting ready (window {}s)...", generation, spec.port,
                 spec.ready_window_secs);

  const std::string url = fmt::format("http://127.0.0.1:{}{}", spec.port, spec.health_path);
  // An engine that died (for instance because another program took its port
  // first) is never ready, whoever answers on the port.
  for (std::uint64_t attempt = 1; attempt <= spec.ready_window_secs; ++attempt) {
    // The window counts attempts, not elapsed time. With 60 attempts the unscaled pauses take 60
    // s, and each probe can add up to 2 s.
    co_await core::sleep_for(core::scaled(ready_attempt_pause));
    if (slot->child->has_exited()) break;
    const bool ready = co_await probe_ready(app, url);
    // Asked again because the child may have died while the probe was under way.
    if (ready && slot->child->has_exited()) break;
    if (ready) {
      process_logger()->info("engine ready on port {}", spec.port);
      co_return core::ok();
    }
    process_logger()->debug("engine not ready yet (attempt {})", attempt);
  }
  // Taken before the stop, which empties slot->child; it decides which error text is returned.
  const bool exited = slot->child->has_exited();
  if (exited) process_logger()->warn("engine exited before it was ready (port {})", spec.port);
  // The caller drops an instance whose start failed: its child must not live on.
  co_await stop_engine_process(slot);
  if (exited) co_return core::Error{fmt::format("引擎进程在就绪前已退出（{}）", url)};
  co_return core::Error{fmt::format("引擎 {}s 内未就绪（{}）", spec.ready_window_secs, url)};
}

core::Task<void> stop_engine_process(LockedProcess& slot) {
  slot->generation->fetch_add(1);
  if (!slot->child) co_return;
  // Moved out so that the slot is already empty while this waits. If the wait is abandoned, the
  // local handle's destructor still passes the child to the job.
  EngineChild child = std::move(*slot->child);
  slot->child.reset();
  child.kill();
  co_await child.wait();
  process_logger()->info("engine process stopped");
}

void kill_engine_process_sync(ProcessSlotState& slot) {
  slot.generation->fetch_add(1);
  if (!slot.child) return;
  EngineChild child = std::move(*slot.child);
  slot.child.reset();
  if (child.pid() <= 0) return;
  child.kill();
  // The child is not reaped here; when the handle goes out of scope, the job adopts it.
  process_logger()->info("engine terminated synchronously on exit, pid={}", child.pid());
}

void kill_all_engines_at_exit(state::App& app) {
  for (const auto& instance : list_instances(app)) {
    // The first star unwraps the optional, the second reaches the state behind the lock, which is
    // held for this call only.
    if (auto slot = instance->process->try_lock()) kill_engine_process_sync(**slot);
  }
  // Children of busy slots and of dropped instances end with the job.
  if (auto job = existing_engine_job(app.state())) job->kill_all();
}

// ---- logs and windows ----

void rotate_engine_log(const fs::path& log) {
  auto size = core::file_size(log);
  // A log that does not exist yet has no size and needs no rotation.
  if (!size || *size < engine_log_rotate_bytes) return;
  process_logger()->info("引擎日志超 {} MB，执行轮转", engine_log_rotate_bytes / (1024 * 1024));
  std::error_code ec;
  // Oldest first, so that no rename overwrites a copy still to be moved.
  fs::remove(rotated_name(log, 3), ec);
  fs::rename(rotated_name(log, 2), rotated_name(log, 3), ec);
  fs::rename(rotated_name(log, 1), rotated_name(log, 2), ec);
  // Each call resets ec, so only this last rename decides on the warning; log.1 or log.2 missing
  // in an early rotation is normal.
  fs::rename(log, rotated_name(log, 1), ec);
  if (ec) process_logger()->warn("引擎日志轮转失败，继续 append（下次启动重试）");
}

std::uint64_t ready_window_from_files(const std::vector<fs::path>& files) {
  if (files.empty()) return 60;
  std::uint64_t total_mib = 0;
  // Each file is rounded down to whole MiB before it is added.
  for (const auto& f : files) total_mib += core::file_size(f).value_or(0) / (1024 * 1024);
  // The result lies between 60 and 900: 1000 MiB gives 10, raised to 30, so 60 s; 4500 MiB gives
  // 45, so 75 s; 200000 MiB is capped at 870, so 900 s.
  return 30 + std::min<std::uint64_t>(std::max<std::uint64_t>(total_mib / 100, 30), 870);
}

}  // namespace engine
