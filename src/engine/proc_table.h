#pragma once

// The process table and socket table as /proc shows them (this module only).

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace engine::proc {

struct ProcessInfo {
  pid_t pid = 0;
  std::string exe;      // the executable's full path; empty when unknown
  std::string cmdline;  // arguments joined with single blanks
  std::optional<std::int64_t> start_secs;  // seconds since the epoch
};

// Inodes of the TCP sockets listening on that local port, from a
// /proc/net/tcp or tcp6 text.
std::vector<std::uint64_t> parse_listening_inodes(std::string_view table, std::uint16_t port);
// Inodes of every listening socket on the port (IPv4 and IPv6).
std::vector<std::uint64_t> listening_inodes(std::uint16_t port);
// The first process holding one of those sockets, if any is visible.
std::optional<pid_t> socket_owner(const std::vector<std::uint64_t>& inodes);

// The state letter and start time (clock ticks after boot) of a
// /proc/PID/stat text; the command name may hold blanks and parentheses.
struct StatFields {
  char state = '?';
  std::uint64_t start_ticks = 0;
};
std::optional<StatFields> parse_stat(std::string_view stat);

std::string executable_path(pid_t pid);
std::string command_line(pid_t pid);
std::optional<std::int64_t> start_time_secs(pid_t pid);
// True while the process exists and is not a zombie.
bool is_alive(pid_t pid);

// Every process that can be seen; none when /proc cannot be listed.
std::optional<std::vector<ProcessInfo>> read_process_table();

}  // namespace engine::proc
