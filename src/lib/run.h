#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace lib {

// The command line of the client.
struct RunOptions {
  bool headless = false;               // --headless: serve the page, print its address
  bool show = false;                   // --show: a second start brings the window back
  std::optional<std::uint16_t> ui_port;  // --ui-port N (or --ui-port=N); else a free port
  bool help = false;                   // --help, -h: print the usage and exit
  bool version = false;                // --version: print the version and exit
};

// The usage that --help prints: the flags, one line each.
std::string usage_text();

// Reads the options from argv (program path first); arguments that are no
// option (a deep link) are left to the deep-link handling. Nothing, with
// `error` set, for a bad --ui-port or an option it does not know.
std::optional<RunOptions> parse_run_options(const std::vector<std::string>& argv, std::string& error);

// The application from entry to exit; returns the process exit code.
int run(int argc, char** argv);

}  // namespace lib
