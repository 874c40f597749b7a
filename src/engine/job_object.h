#pragma once

// The engine job: every engine child belongs to it and none outlives the
// client. Children are forked from one long-lived spawner thread, each in its
// own process group with the parent-death signal SIGKILL (the signal follows
// the thread that forked, so that thread lives as long as the job). When the
// job ends, every group it still knows is killed.

#include <sys/types.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/result.h"

namespace state { struct AppState; }

namespace engine {

// A program to run as an engine child: run directly, never through a shell.
struct ChildCommand {
  std::string exe;
  std::vector<std::string> args;                         // after the program name
  std::vector<std::pair<std::string, std::string>> env;  // added to (or replacing in) the inherited environment
  int stdout_fd = -1;                                    // -1: /dev/null
  int stderr_fd = -1;                                    // -1: /dev/null
  // The program's resolved path as checked beforehand (check_program_path):
  // the file run, `exe` being then only its name in argv. Empty: run `exe`.
  std::string checked_exe{};
};

class EngineJob {
 public:
  // Starts the spawner thread. Should that fail, children are still started,
  // from the caller's thread and without the parent-death signal.
  EngineJob();
  // Kills every group still known and ends the spawner thread.
  ~EngineJob();
  EngineJob(const EngineJob&) = delete;
  EngineJob& operator=(const EngineJob&) = delete;

  // Blocking, short: forks and execs on the spawner thread. Standard input is
  // /dev/null. The child's pid, or the OS error of the failed fork or exec.
  core::Result<pid_t> spawn(const ChildCommand& command);

  // The child was reaped by its handle.
  void forget(pid_t pid);
  // The handle of a still running child was dropped: the job reaps it once it exits.
  void adopt(pid_t pid);
  // SIGKILL to the process group of every child still known. Never waits.
  void kill_all();

  bool has_spawner_thread() const { return thread_.joinable(); }

 private:
  void run_spawner();
  void reap_adopted_locked();

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> requests_;
  bool stopping_ = false;
  std::set<pid_t> live_;
  std::set<pid_t> adopted_;
  std::thread thread_;
};

// The client's one job, created by the first engine child of the run.
std::shared_ptr<EngineJob> init_engine_job_object(state::AppState& state);
// The job when one has been created, else null.
std::shared_ptr<EngineJob> existing_engine_job(state::AppState& state);

// Sends sig to pid's process group when pid leads one, else to pid alone.
// False when the signal could not be delivered.
bool signal_process_tree(pid_t pid, int sig);

}  // namespace engine
