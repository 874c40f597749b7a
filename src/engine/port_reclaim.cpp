/*
 * Frees an engine port that a leftover process still holds, and provides the checks that tell our
 * engines from other programs. reclaim_engine_port probes the port, looks up the listener and its
 * identity, and signals it only if it is a known engine program inside one of the engine folders.
 * It then waits for the port, moving from SIGTERM to SIGKILL. The start-up sweep relies on the
 * same identity checks and signal helpers.
 */
#include "engine/port_reclaim.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

#include "config/config.h"
#include "core/fs.h"
#include "core/log.h"
#include "core/timing.h"
#include "engine/engine_dir.h"
#include "engine/job_object.h"
#include "engine/orphan_sweep.h"
#include "engine/proc_table.h"
#include "state/app.h"
#include "engine/log.h"

namespace engine {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {


constexpr std::chrono::milliseconds reclaim_graceful_wait{3000};
constexpr std::chrono::milliseconds reclaim_force_wait{5000};
constexpr std::chrono::milliseconds reclaim_poll_pause{500};
constexpr int probe_timeout_ms = 500;

std::string program_file_name(EngineKind kind) {
  return fs::path(std::string(engine_program(kind))).filename().string();
}

// An interpreter resolves to its versioned file (python3 → python3.11).
bool is_interpreter_name(std::string_view name, std::string_view interpreter) {
  // Plain "python" is accepted whatever interpreter the kind names.
  if (name == interpreter || name == "python") return true;
  // What follows the name must be a dot and at least one digit: "python3.11" passes, while
  // "python3.", "python3x" and "python3.11.2" do not.
  if (name.substr(0, interpreter.size()) != interpreter || name.size() <= interpreter.size() + 1) return false;
  if (name[interpreter.size()] != '.') return false;
  for (char c : name.substr(interpreter.size() + 1)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// A resident kind's server: its program by name, or its interpreter running its script.
bool is_kind_server(EngineKind kind, std::string_view name, std::string_view cmdline) {
  const std::string program = program_file_name(kind);
  const std::string_view script = engine_script(kind);
  // A kind without a script is matched by program name alone. For the others the command line must
  // also mention the script, or any Python process would pass as an engine.
  if (script.empty()) return name == program;
  return is_interpreter_name(name, program) && cmdline.find(script) != std::string_view::npos;
}

// Goes out at once as the node's client error report "orphan_reclaimed"
// while the node is registered and connected; otherwise the text waits in the
// orphan queue and leaves with the next registration instead of being lost.
void report_reclaimed_orphan(state::App& app, std::string text) {
  const bool registered = app.state().node_id.get().has_value();
  const bool connected = app.node_connected();
  if (registered && connected) {
    app.report_client_error(orphan_report_error_type, text);
  } else {
    queue_orphan_report(app, std::move(text));
  }
}

}  // namespace

// Holds a port to be taken when something accepts a connection on the loopback address. A refused
// connection, a probe that gets no result within 500 ms and a failure to create the socket all
// count as not held.
bool port_is_held(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool held = false;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    // A non-blocking connect normally reports EINPROGRESS; the poll below waits for the result
    // within a limit.
    held = true;
  } else if (errno == EINPROGRESS) {
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, probe_timeout_ms) == 1) {
      int err = 0;
      socklen_t len = sizeof err;
      // The socket turns writable after a failed connect as well, so SO_ERROR has to tell success
      // (0) from a refusal.
      held = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
    }
  }
  ::close(fd);
  return held;
}

core::Task<bool> wait_port_free(std::uint16_t port, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // A port that becomes free during the last pause is still reported as held, because the
    // deadline is tested first.
    if (std::chrono::steady_clock::now() >= deadline) co_return false;
    if (!port_is_held(port)) co_return true;
    co_await core::sleep_for(core::scaled(reclaim_poll_pause));
  }
}

// Works in two steps: from the port to the inodes of its listening sockets, then to a process that
// owns one of them. Nothing comes back when no owner can be found.
std::optional<pid_t> find_listening_pid(std::uint16_t port) {
  return proc::socket_owner(proc::listening_inodes(port));
}

ProcessIdentity lookup_engine_process(pid_t pid) {
  ProcessIdentity id;
  id.exe = proc::executable_path(pid);
  // The command line is of no use without a program path, since is_engine_process refuses an empty
  // one.
  if (!id.exe.empty()) id.cmdline = proc::command_line(pid);
  return id;
}

bool is_engine_process(std::string_view exe, std::string_view cmdline) {
  if (exe.empty()) return false;
  // Only the file name is compared here, so an engine installed anywhere passes;
  // is_own_engine_process adds the test of the folder.
  const std::string name = fs::path(std::string(exe)).filename().string();
  if (name.empty()) return false;
  const auto kinds = engine_kinds();
  return std::any_of(kinds.begin(), kinds.end(), [&](EngineKind kind) {
    // Kinds that are not resident are passed over, so their programs are not recognised as engines
    // here.
    return is_resident(kind) && is_kind_server(kind, name, cmdline);
  });
}

bool is_own_engine_process(std::string_view exe, std::string_view cmdline, const std::vector<fs::path>& folders) {
  if (!is_engine_process(exe, cmdline)) return false;
  const fs::path path{std::string(exe)};
  for (const auto& folder : folders) {
    if (core::is_inside(path, folder)) return true;
    // The kernel shows the resolved path; the configured folder may hold links.
    std::error_code ec;
    // weakly_canonical also accepts a path whose last parts do not exist. On an error the folder
    // simply does not match, and the next one is tried.
    auto resolved = fs::weakly_canonical(folder, ec);
    if (!ec && core::is_inside(path, resolved)) return true;
  }
  return false;
}

std::vector<fs::path> engine_folders(state::App& app) {
  std::vector<fs::path> folders{engine_root_dir(app).dir};
  fs::path fallback = config::local_data_dir(app.folders()) / "bin";
  // Added only when it is a different folder, so the same place is not searched twice.
  if (!same_dir_path(folders.front().string(), fallback.string())) folders.push_back(std::move(fallback));
  return folders;
}

// Lists any program running out of the folder, engine or not, leaving out this process. An
// unreadable process table gives an empty list too, so empty does not prove that nothing runs
// there.
std::vector<RunningProgram> programs_running_from(const fs::path& folder) {
  std::vector<RunningProgram> found;
  auto table = proc::read_process_table();
  if (!table) return found;
  std::error_code ec;
  // Resolved once for the whole table. ec must keep this call's result, because the loop tests it
  // before using resolved.
  const fs::path resolved = fs::weakly_canonical(folder, ec);
  const pid_t self = ::getpid();
  for (const auto& p : *table) {
    if (p.pid == self || p.exe.empty()) continue;
    const fs::path exe{p.exe};
    if (core::is_inside(exe, folder) || (!ec && core::is_inside(exe, resolved))) {
      found.push_back(RunningProgram{p.pid, p.exe});
    }
  }
  return found;
}

void taskkill_graceful(pid_t pid) { signal_process_tree(pid, SIGTERM); }
void taskkill_force(pid_t pid) { signal_process_tree(pid, SIGKILL); }

core::Task<core::Result<void>> reclaim_engine_port(state::App& app, std::uint16_t port) {
  if (!port_is_held(port)) co_return core::ok();

  // Both lookups read process information and may block, so they run on a worker instead of
  // holding up the coroutine's thread.
  auto pid = co_await app.runtime().spawn_blocking([port] { return find_listening_pid(port); });
  if (!pid) co_return core::Error{fmt::format("端口 {} 被占用但无法定位占用进程，请手动排查", port)};

  const pid_t holder = *pid;
  auto identity = co_await app.runtime().spawn_blocking([holder] { return lookup_engine_process(holder); });
  const auto folders = engine_folders(app);
  // Only a program of ours is ended: an engine of the same name elsewhere belongs to the user.
  if (!is_own_engine_process(identity.exe, identity.cmdline, folders)) {
    co_return core::Error{
        fmt::format("端口 {} 被非Velmorastic进程占用（PID {}，{}），请手动处理", port, holder, identity.exe)};
  }

  reclaim_logger()->info("发现引擎孤儿进程 PID={}（{}），执行回收", holder, identity.exe);
  const auto started = std::chrono::steady_clock::now();
  // Sent before the signals, so the report goes out whether or not the process ends.
  report_reclaimed_orphan(app, fmt::format("回收孤儿引擎 PID={} 端口={}", holder, port));

  taskkill_graceful(holder);
  // Success is judged by the port, not by the PID, since the port is what the next start needs.
  // The sweep has no port to watch and waits for the PID instead.
  const bool freed = co_await wait_port_free(port, core::scaled(reclaim_graceful_wait));
  if (!freed) {
    reclaim_logger()->warn("SIGTERM 后 {}ms 端口 {} 仍占用，升级 SIGKILL（PID {}）", reclaim_graceful_wait.count(), port, holder);
    taskkill_force(holder);
    const bool freed_by_force = co_await wait_port_free(port, core::scaled(reclaim_force_wait));
    if (!freed_by_force) {
      co_return core::Error{
          fmt::format("引擎进程 PID {} 无法终止（已尝试 SIGTERM/SIGKILL），请手动结束进程", holder)};
    }
  }
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  reclaim_logger()->info("引擎孤儿 PID={} 回收完成，端口 {} 已释放，耗时 {}ms", holder, port, elapsed.count());
  co_return core::ok();
}

}  // namespace engine
