#pragma once

// Console programs of GPU detection: run without a shell, stdout captured,
// and their output decoded to UTF-8.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace gpu {

struct ProgramOutput {
  int exit_code = -1;  // -1 when the program ended by a signal
  std::string out;     // standard output only (standard error is discarded)
};

// Runs `program` (found through PATH) with `args`, standard input empty.
// Nothing when it cannot start or outlives `limit` (it is then killed).
std::optional<ProgramOutput> run_console_program(const std::string& program, const std::vector<std::string>& args,
                                                 std::chrono::milliseconds limit);

// The code page of console output: Linux consoles speak UTF-8.
inline constexpr std::uint32_t console_code_page = 65001;

// Valid UTF-8 passes unchanged. Otherwise a byte order mark selects UTF-8 or
// UTF-16 and is removed, else the Windows code page decides (874, 932, 936,
// 949, 950, 1250-1258); any other page is read as UTF-8. Malformed input
// becomes U+FFFD.
std::string decode_console_output(std::string_view bytes, std::uint32_t code_page);

}  // namespace gpu
