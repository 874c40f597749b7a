/*
 * Answers questions about processes and listening sockets by parsing the text files and links
 * under /proc. A port leads to socket inodes through the TCP tables, and the inodes lead to a
 * process through its descriptor links. Start times combine the ticks in a process's stat text
 * with the boot time. A process can vanish between two reads, so a failed read gives empty text,
 * which then fails to parse and ends as an empty result instead of an error.
 */
#include "engine/proc_table.h"

#include <dirent.h>
#include <unistd.h>

#include <charconv>
#include <limits>
#include <utility>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/text.h"

namespace engine::proc {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view listen_state = "0A";

// Streams until the end instead of asking for a size first, because /proc files report a size of
// 0. An unreadable file looks the same as an empty one.
std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::ostringstream buf;
  buf << in.rdbuf();
  return buf.str();
}

std::string read_link(const std::string& path) {
  std::error_code ec;
  auto target = fs::read_symlink(path, ec);
  return ec ? std::string() : target.string();
}

// Accepts only text that is a number from start to end: "12a", an empty text and a value too large
// for T all give nothing.
template <class T>
std::optional<T> parse_number(std::string_view text, int base = 10) {
  T value{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

// The pieces are views into the line, so they are valid only as long as its text. Runs of blanks
// count as one separator.
std::vector<std::string_view> split_blanks(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    std::size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

std::optional<std::int64_t> boot_time_secs() {
  std::istringstream in(read_text("/proc/stat"));
  std::string key;
  std::int64_t value = 0;
  while (in >> key) {
    // Lines with another key are skipped whole, so only the first word of a line is compared.
    if (key == "btime" && in >> value) return value;
    in.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
  }
  return std::nullopt;
}

// The flag tells a /proc that cannot be opened from one that yields no processes.
std::vector<pid_t> list_pids(bool* listed) {
  std::vector<pid_t> pids;
  DIR* dir = ::opendir("/proc");
  *listed = dir != nullptr;
  if (!dir) return pids;
  while (dirent* e = ::readdir(dir)) {
    // Entries such as "self" or "stat" are not numbers and drop out here.
    if (auto pid = parse_number<pid_t>(e->d_name); pid && *pid > 0) pids.push_back(*pid);
  }
  ::closedir(dir);
  return pids;
}

bool holds_socket(pid_t pid, const std::vector<std::string>& wanted) {
  const std::string fd_dir = "/proc/" + std::to_string(pid) + "/fd";
  DIR* dir = ::opendir(fd_dir.c_str());
  // Also the case for a process that has ended or whose descriptors we may not read, so its
  // sockets go unseen.
  if (!dir) return false;
  bool found = false;
  while (dirent* e = ::readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    auto target = read_link(fd_dir + "/" + e->d_name);
    for (const auto& w : wanted) found = found || target == w;
    if (found) break;
  }
  ::closedir(dir);
  return found;
}

}  // namespace

std::vector<std::uint64_t> parse_listening_inodes(std::string_view table, std::uint16_t port) {
  std::vector<std::uint64_t> inodes;
  std::size_t pos = 0;
  bool header = true;
  while (pos < table.size()) {
    auto end = table.find('\n', pos);
    if (end == std::string_view::npos) end = table.size();
    auto line = table.substr(pos, end - pos);
    pos = end + 1;
    // The first line holds the column headings.
    if (std::exchange(header, false)) continue;
    auto fields = split_blanks(line);
    // Field 1 is the local address, field 3 the state and field 9 the inode; a shorter line is
    // skipped.
    if (fields.size() < 10 || fields[3] != listen_state) continue;
    auto colon = fields[1].rfind(':');
    if (colon == std::string_view::npos) continue;
    // The port is hexadecimal: "0100007F:1F90" gives 1F90, which is 8080.
    auto local_port = parse_number<std::uint32_t>(fields[1].substr(colon + 1), 16);
    if (!local_port || *local_port != port) continue;
    if (auto inode = parse_number<std::uint64_t>(fields[9]); inode && *inode != 0) inodes.push_back(*inode);
  }
  return inodes;
}

std::vector<std::uint64_t> listening_inodes(std::uint16_t port) {
  auto inodes = parse_listening_inodes(read_text("/proc/net/tcp"), port);
  // Without IPv6 this file is missing, reads as empty and adds nothing.
  auto v6 = parse_listening_inodes(read_text("/proc/net/tcp6"), port);
  inodes.insert(inodes.end(), v6.begin(), v6.end());
  return inodes;
}

std::optional<pid_t> socket_owner(const std::vector<std::uint64_t>& inodes) {
  if (inodes.empty()) return std::nullopt;
  std::vector<std::string> wanted;
  for (auto inode : inodes) wanted.push_back("socket:[" + std::to_string(inode) + "]");
  bool listed = false;
  for (pid_t pid : list_pids(&listed)) {
    // A socket inherited through a fork can have several holders; the first one in listing order
    // is returned.
    if (holds_socket(pid, wanted)) return pid;
  }
  return std::nullopt;
}

std::optional<StatFields> parse_stat(std::string_view stat) {
  // Searched from the end, because the name may itself contain ")": in "42 (a) b) S 1" the fields
  // start at S.
  auto close = stat.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  // After the command name: state (field 3) … starttime (field 22).
  auto fields = split_blanks(stat.substr(close + 1));
  if (fields.size() < 20 || fields[0].size() != 1) return std::nullopt;
  // Index 0 is field 3, so field 22 is index 19.
  auto start = parse_number<std::uint64_t>(fields[19]);
  if (!start) return std::nullopt;
  return StatFields{fields[0][0], *start};
}

std::string executable_path(pid_t pid) {
  std::string exe = read_link("/proc/" + std::to_string(pid) + "/exe");
  // A program replaced on disk while it runs still counts as that program.
  constexpr std::string_view deleted = " (deleted)";
  if (exe.size() > deleted.size() && exe.compare(exe.size() - deleted.size(), deleted.size(), deleted) == 0) {
    exe.resize(exe.size() - deleted.size());
  }
  return core::to_valid_utf8(exe);
}

std::string command_line(pid_t pid) {
  std::string raw = read_text("/proc/" + std::to_string(pid) + "/cmdline");
  while (!raw.empty() && raw.back() == '\0') raw.pop_back();
  for (char& c : raw) {
    if (c == '\0') c = ' ';
  }
  return core::to_valid_utf8(raw);
}

std::optional<std::int64_t> start_time_secs(pid_t pid) {
  auto stat = parse_stat(read_text("/proc/" + std::to_string(pid) + "/stat"));
  if (!stat) return std::nullopt;
  auto boot = boot_time_secs();
  const long ticks = ::sysconf(_SC_CLK_TCK);
  if (!boot || ticks <= 0) return std::nullopt;
  // Whole seconds, the rest dropped: 250050 ticks at 100 per second are 2500 s after boot.
  return *boot + static_cast<std::int64_t>(stat->start_ticks / static_cast<std::uint64_t>(ticks));
}

bool is_alive(pid_t pid) {
  auto stat = parse_stat(read_text("/proc/" + std::to_string(pid) + "/stat"));
  // A zombie keeps its stat text until it is reaped, so a readable file alone does not prove that
  // the process lives.
  return stat && stat->state != 'Z' && stat->state != 'X';
}

std::optional<std::vector<ProcessInfo>> read_process_table() {
  bool listed = false;
  auto pids = list_pids(&listed);
  if (!listed) return std::nullopt;
  // Read once for the whole table. If it is unknown, the entries are still listed, without a start
  // time.
  auto boot = boot_time_secs();
  const long ticks = ::sysconf(_SC_CLK_TCK);
  std::vector<ProcessInfo> table;
  table.reserve(pids.size());
  for (pid_t pid : pids) {
    ProcessInfo info;
    info.pid = pid;
    info.exe = executable_path(pid);
    auto stat = parse_stat(read_text("/proc/" + std::to_string(pid) + "/stat"));
    if (!stat) continue;  // gone meanwhile
    if (boot && ticks > 0) {
      info.start_secs = *boot + static_cast<std::int64_t>(stat->start_ticks / static_cast<std::uint64_t>(ticks));
    }
    // A process whose executable cannot be read stays in the table with both texts empty.
    if (!info.exe.empty()) info.cmdline = command_line(pid);
    table.push_back(std::move(info));
  }
  return table;
}

}  // namespace engine::proc
