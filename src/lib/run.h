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
};

// Reads the options from argv (program path first); other arguments (a deep
// link) are left to the deep-link handling. Nothing, with `error` set, for a
// bad --ui-port.
std::optional<RunOptions> parse_run_options(const std::vector<std::string>& argv, std::string& error);

// The application from entry to exit; returns the process exit code.
int run(int argc, char** argv);

}  // namespace lib
