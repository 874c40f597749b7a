#pragma once

// Engine child processes: start, readiness, stop, exit kill, log rotation.

#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace engine {

// How to start one resident engine.
struct LaunchSpec {
  std::string exe;                                        // full path of the program
  std::vector<std::string> args;                          // in order
  std::vector<std::pair<std::string, std::string>> env;   // added to the inherited environment
  std::filesystem::path log_path;                         // receives stdout and stderr
  std::string health_path;                                // "/health" or "/healthz"
  std::uint64_t ready_window_secs = 60;                   // readiness attempts, each >= 1 s
  std::uint16_t port = 0;
};

// Log rotation threshold: 10 MiB.
inline constexpr std::uintmax_t engine_log_rotate_bytes = 10 * 1024 * 1024;

// Rotates `log` into log.1 … log.3 (1 the newest) when it holds 10 MiB or
// more. Failures are logged; the engine then keeps appending.
void rotate_engine_log(const std::filesystem::path& log);

}  // namespace engine
