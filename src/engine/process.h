#pragma once

// Engine child processes: start, readiness, stop, exit kill, log rotation.

#include <cstdint>
#include <filesystem>
#include <vector>

namespace engine {

// Log rotation threshold: 10 MiB.
inline constexpr std::uintmax_t engine_log_rotate_bytes = 10 * 1024 * 1024;

// Rotates `log` into log.1 … log.3 (1 the newest) when it holds 10 MiB or
// more. Failures are logged; the engine then keeps appending.
void rotate_engine_log(const std::filesystem::path& log);

}  // namespace engine
