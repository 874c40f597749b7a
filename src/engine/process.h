#pragma once

// Engine child processes: start, readiness, stop, exit kill, log rotation.

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/async_mutex.h"
#include "core/result.h"
#include "core/runtime.h"

namespace state { class App; }

namespace engine {

class EngineJob;
class EngineProcess;
struct ChildCommand;

// How to start one resident engine.
struct LaunchSpec {
  std::string exe;                                        // full path of the program
  std::vector<std::string> args;                          // in order
  std::vector<std::pair<std::string, std::string>> env;   // added to the inherited environment
  std::filesystem::path log_path;                         // receives stdout and stderr
  std::string health_path;                                // "/health" or "/healthz"
  std::uint64_t ready_window_secs = 60;                   // readiness attempts, each >= 1 s
  std::uint16_t port = 0;
  // The key the engine demands on its requests (also in `env`); empty when it has none.
  // Never logged.
  std::string access_key;
};

// A running engine child. Dropping the handle of a child that still runs
// leaves it to the engine job, which kills it at exit and reaps it.
class EngineChild {
 public:
  EngineChild(pid_t pid, int pidfd, std::shared_ptr<EngineJob> job);
  EngineChild(EngineChild&& other) noexcept;
  EngineChild& operator=(EngineChild&& other) noexcept;
  ~EngineChild();
  EngineChild(const EngineChild&) = delete;
  EngineChild& operator=(const EngineChild&) = delete;

  pid_t pid() const { return pid_; }
  // Asks without waiting. True once it has exited (it is reaped then), and
  // also when the question fails.
  bool has_exited();
  // The exit status once it has exited normally; nothing while it runs or
  // when a signal ended it.
  std::optional<int> exit_code() const { return exit_code_; }
  // The signal that ended it, once it has exited by one.
  std::optional<int> term_signal() const { return term_signal_; }
  // SIGKILL to the child's process group; errors are ignored.
  void kill();
  // Until the child has exited; suspends the caller only.
  core::Task<void> wait();

 private:
  void release();

  pid_t pid_ = -1;
  int pidfd_ = -1;  // -1 when the kernel gives none: wait() polls then
  std::shared_ptr<EngineJob> job_;
  bool reaped_ = false;
  std::optional<int> exit_code_;
  std::optional<int> term_signal_;
};

using GenerationCounter = std::shared_ptr<std::atomic<std::uint64_t>>;

// What the process-slot lock guards.
struct ProcessSlotState {
  std::optional<EngineChild> child;
  GenerationCounter generation;  // bumped at every start, stop and exit kill
};

// The slot while its lock is held.
class LockedProcess {
 public:
  ProcessSlotState& operator*() { return *state_; }
  ProcessSlotState* operator->() { return state_; }
  // Hands the key of the child being started to the slot's requests.
  void set_access_key(std::string key);

 private:
  friend class EngineProcess;
  LockedProcess(core::AsyncMutex::Guard guard, ProcessSlotState* state, EngineProcess* owner)
      : guard_(std::move(guard)), state_(state), owner_(owner) {}
  core::AsyncMutex::Guard guard_;
  ProcessSlotState* state_;
  EngineProcess* owner_;
};

// The process slot of an instance: at most one child, one holder at a time,
// waiting holders served in arrival order.
class EngineProcess {
 public:
  explicit EngineProcess(GenerationCounter generation) { state_.generation = std::move(generation); }
  EngineProcess(const EngineProcess&) = delete;
  EngineProcess& operator=(const EngineProcess&) = delete;

  // Waits for the lock (cancellable). The EngineProcess must outlive the result.
  core::Task<LockedProcess> lock();
  // The lock when nobody holds it right now.
  std::optional<LockedProcess> try_lock();
  const GenerationCounter& generation() const { return state_.generation; }

  // The access key of the child started last: every request to it sends it. Readable
  // without the slot lock, which a start holds for its whole readiness wait.
  std::string access_key() const {
    std::lock_guard lock{key_mutex_};
    return access_key_;
  }
  void set_access_key(std::string key) {
    std::lock_guard lock{key_mutex_};
    access_key_ = std::move(key);
  }

 private:
  core::AsyncMutex mutex_;
  ProcessSlotState state_;
  mutable std::mutex key_mutex_;
  std::string access_key_;
};

// Starts the engine of `spec` in the locked slot and waits until it answers
// its health path. A child that still runs is kept and success returned. A
// start that fails after the spawn stops its child before returning.
core::Task<core::Result<void>> start_engine_process(state::App& app, LockedProcess& slot, LaunchSpec spec);

// Advances the generation, kills the child (no grace period) and waits for its exit.
core::Task<void> stop_engine_process(LockedProcess& slot);

// At exit: advances the generation and kills the child without waiting.
void kill_engine_process_sync(ProcessSlotState& slot);

// The exit hook: kills the child of every registered instance whose slot is
// free right now, then every other engine child of the run. Never waits on a lock.
void kill_all_engines_at_exit(state::App& app);

// Starts the command inside the engine job. Blocking and short: call it
// from the blocking pool. The OS error text on failure.
core::Result<EngineChild> spawn_engine_child(state::App& app, const ChildCommand& command);

// Log rotation threshold: 10 MiB.
inline constexpr std::uintmax_t engine_log_rotate_bytes = 10 * 1024 * 1024;

// Rotates `log` into log.1 … log.3 (1 the newest) when it holds 10 MiB or
// more. Failures are logged; the engine then keeps appending.
void rotate_engine_log(const std::filesystem::path& log);

// Readiness window for a model of these files: 30 s plus 1 s per 100 MiB,
// the second part kept within [30, 870]. Unreadable files count 0; no files give 60.
std::uint64_t ready_window_from_files(const std::vector<std::filesystem::path>& files);

}  // namespace engine
