/*
 * Finds and ends engine processes that outlived an earlier run, and keeps the queue of texts that
 * report them. sweep_orphan_engines runs the blocking scan on a worker, then takes the orphans one
 * at a time: queue a report, send SIGTERM, wait, and send SIGKILL if needed. What counts as an
 * orphan rests on start times compared with this process's own, so engines started by the current
 * run are left alone.
 */
#include "engine/orphan_sweep.h"

#include <unistd.h>

#include <exception>

#include "core/log.h"
#include "core/timing.h"
#include "engine/port_reclaim.h"
#include "state/app.h"
#include "engine/log.h"

namespace engine {

namespace fs = std::filesystem;

namespace {


// One stubborn orphan can hold the sweep for about 3 + 5 = 8 seconds before scaling, and the
// orphans are handled in turn.
constexpr std::chrono::milliseconds sweep_graceful_wait{3000};
constexpr std::chrono::milliseconds sweep_force_wait{5000};
constexpr std::chrono::milliseconds sweep_poll_pause{500};

// Removes every trailing separator, so "/opt/bin//" becomes "/opt/bin" and "/" becomes empty.
std::string_view strip_trailing_separators(std::string_view text) {
  while (!text.empty() && (text.back() == '/' || text.back() == '\\')) text.remove_suffix(1);
  return text;
}

// Ends one orphan: SIGTERM, then SIGKILL; false when it survives both.
core::Task<bool> end_orphan(pid_t pid) {
  taskkill_graceful(pid);
  const bool ended = co_await wait_pid_exit(pid, core::scaled(sweep_graceful_wait));
  if (ended) co_return true;
  reclaim_logger()->warn("孤儿 PID {} TERM 后未退出，升级 SIGKILL", pid);
  taskkill_force(pid);
  const bool killed = co_await wait_pid_exit(pid, core::scaled(sweep_force_wait));
  co_return killed;
}

}  // namespace

bool same_dir_path(std::string_view a, std::string_view b) {
  const fs::path pa{std::string(strip_trailing_separators(a))};
  const fs::path pb{std::string(strip_trailing_separators(b))};
  // The comparison by text comes first because it also works for folders that do not exist.
  // equivalent then catches links to the same folder, and an error there counts as different.
  if (pa.lexically_normal() == pb.lexically_normal()) return true;
  std::error_code ec;
  return fs::equivalent(pa, pb, ec) && !ec;
}

std::optional<std::vector<OrphanRecord>> select_orphans(const std::vector<proc::ProcessInfo>& table, pid_t self_pid,
                                                        const std::vector<fs::path>& folders) {
  std::optional<std::int64_t> reference;
  for (const auto& p : table) {
    if (p.pid == self_pid) reference = p.start_secs;
  }
  // Without its own start time the client cannot tell older processes from newer ones, so it
  // selects nothing. This also covers an own entry that is present but has no start time.
  if (!reference) return std::nullopt;
  std::vector<OrphanRecord> orphans;
  for (const auto& p : table) {
    if (p.pid == self_pid || p.exe.empty() || !p.start_secs) continue;
    // With a client started at second 1000, a process from 999 goes on to the identity check and
    // one from 1000 does not.
    if (*p.start_secs >= *reference) continue;
    if (is_own_engine_process(p.exe, p.cmdline, folders)) orphans.push_back(OrphanRecord{p.pid, p.exe});
  }
  return orphans;
}

std::optional<std::vector<OrphanRecord>> scan_orphan_engines(const std::vector<fs::path>& folders) {
  auto table = proc::read_process_table();
  if (!table) return std::nullopt;
  return select_orphans(*table, ::getpid(), folders);
}

core::Task<bool> wait_pid_exit(pid_t pid, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // The deadline is tested before the process, so a limit of zero gives false without looking.
    // Callers pass a limit that is already scaled; only the pause is scaled here.
    if (std::chrono::steady_clock::now() >= deadline) co_return false;
    if (!proc::is_alive(pid)) co_return true;
    co_await core::sleep_for(core::scaled(sweep_poll_pause));
  }
}

core::Task<void> sweep_orphan_engines(state::App& app) {
  // A named job: g++ 12 destroys a lambda temporary inside co_await twice.
  auto scan = [folders = engine_folders(app)] {
    // An exception ends as the same empty optional as an unreadable process table, so the caller
    // has one failure case to handle.
    try {
      return scan_orphan_engines(folders);
    } catch (const std::exception& e) {
      reclaim_logger()->debug("orphan scan failed: {}", e.what());
      return std::optional<std::vector<OrphanRecord>>();
    }
  };
  auto orphans = co_await app.runtime().spawn_blocking(std::move(scan));
  if (!orphans) {
    reclaim_logger()->warn("启动清扫放弃：无法获取进程表或自身出生时间（端口回收兜底）");
    co_return;
  }
  if (orphans->empty()) {
    reclaim_logger()->info("启动清扫：无孤儿引擎进程");
    co_return;
  }
  for (const auto& orphan : *orphans) {
    reclaim_logger()->info("启动清扫: PID={} {}（上一会话残留）", orphan.pid, orphan.exe);
    // Queued before the signals go out, so the orphan is reported even when it cannot be ended.
    queue_orphan_report(app, fmt::format("启动清扫孤儿引擎 PID={}: {}", orphan.pid, orphan.exe));
    const bool ended = co_await end_orphan(orphan.pid);
    if (!ended) reclaim_logger()->warn("启动清扫: PID {} 无法终止，请手动结束进程", orphan.pid);
  }
  reclaim_logger()->info("启动清扫完成：命中 {} 个孤儿引擎", orphans->size());
}

void queue_orphan_report(state::App& app, std::string text) {
  app.state().pending_orphan_reports.with([&](std::vector<std::string>& q) { q.push_back(std::move(text)); });
}

std::vector<std::string> take_pending_orphan_reports(state::App& app) {
  // Swaps in an empty queue in a single call. Reading and then clearing could lose a report added
  // in between.
  return app.state().pending_orphan_reports.exchange({});
}

}  // namespace engine
