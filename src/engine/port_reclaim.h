#pragma once

// Freeing an engine's port from a stray engine of ours, and the recognition
// of our engine programs that the start-up sweep shares.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "core/runtime.h"

namespace state { class App; }

namespace engine {

// Makes sure 127.0.0.1:port is free. A holder is ended (SIGTERM, then
// SIGKILL) only when it is one of our engine programs under the engine
// folders; any other holder is reported and left alone.
core::Task<core::Result<void>> reclaim_engine_port(state::App& app, std::uint16_t port);

// True when a TCP connection to 127.0.0.1:port succeeds.
bool port_is_held(std::uint16_t port);
// Polls until the port is free (true) or the limit passes (false).
core::Task<bool> wait_port_free(std::uint16_t port, std::chrono::milliseconds limit);

// The process listening on the port, when it can be seen. Blocking (/proc scan).
std::optional<pid_t> find_listening_pid(std::uint16_t port);

struct ProcessIdentity {
  std::string exe;      // empty when the process is gone or not readable
  std::string cmdline;
};
ProcessIdentity lookup_engine_process(pid_t pid);

// Recognises the server of a resident kind by its program's file name (exact,
// case-sensitive): the llama and speech servers always, the OCR interpreter
// only when it runs its script "ocr_server.py".
bool is_engine_process(std::string_view exe, std::string_view cmdline);
// An engine program whose executable lies inside one of the folders.
bool is_own_engine_process(std::string_view exe, std::string_view cmdline,
                           const std::vector<std::filesystem::path>& folders);

// The folders our engines run from: the engine root, and the default one
// ("bin" under the local data folder) when that is another folder.
std::vector<std::filesystem::path> engine_folders(state::App& app);

// A process whose executable lies inside a folder.
struct RunningProgram {
  pid_t pid = 0;
  std::string exe;
};
// Every visible process (this one excepted) whose executable lies inside the
// folder component-wise, or inside the folder's resolved form. Blocking
// (/proc scan).
std::vector<RunningProgram> programs_running_from(const std::filesystem::path& folder);

// SIGTERM and SIGKILL to the process and the group it leads; results ignored.
void taskkill_graceful(pid_t pid);
void taskkill_force(pid_t pid);

}  // namespace engine
