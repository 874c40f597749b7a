#pragma once

// The start-up sweep of engines left over from an earlier run, and the queue
// of orphan reports that waits for the node's next registration.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/runtime.h"
#include "engine/proc_table.h"

namespace state { class App; }

namespace engine {

// Ends engine processes left over from an earlier run (our engine programs
// under the engine folders, started before this client) and queues orphan
// reports. Runs once, in the background, at start-up.
core::Task<void> sweep_orphan_engines(state::App& app);

struct OrphanRecord {
  pid_t pid = 0;
  std::string exe;
};

// Blocking: the orphans among the running processes; none when the process
// table or the client's own entry cannot be read.
std::optional<std::vector<OrphanRecord>> scan_orphan_engines(const std::vector<std::filesystem::path>& folders);
// The orphans of a table, measured against the start time of self_pid; none
// when self_pid is not in it. A process started in the same second as the
// client, or later, is never an orphan.
std::optional<std::vector<OrphanRecord>> select_orphans(const std::vector<proc::ProcessInfo>& table, pid_t self_pid,
                                                        const std::vector<std::filesystem::path>& folders);

// Polls until the process is gone or a zombie (true) or the limit passes (false).
core::Task<bool> wait_pid_exit(pid_t pid, std::chrono::milliseconds limit);

// Whether two folder texts name the same folder (trailing separators aside).
bool same_dir_path(std::string_view a, std::string_view b);

// Appends one report text to the queue.
void queue_orphan_report(state::App& app, std::string text);
// Takes every queued text, oldest first, leaving the queue empty. The node
// connection sends each as a client error report "orphan_reclaimed" after a
// successful registration.
std::vector<std::string> take_pending_orphan_reports(state::App& app);

inline constexpr std::string_view orphan_report_error_type = "orphan_reclaimed";

}  // namespace engine
