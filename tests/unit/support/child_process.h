#pragma once

// Programs started by tests: a fixture engine, a foreign server, a client.
// Whatever still runs when the handle goes is killed and reaped.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace testing_support {

class ChildProcess {
 public:
  // Runs program with args (no shell). With capture_stdout its standard
  // output is readable through read_line; otherwise it goes to /dev/null.
  ChildProcess(const std::string& program, const std::vector<std::string>& args, bool capture_stdout = false);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  // The next line of standard output, or nothing within the limit.
  std::optional<std::string> read_line(std::chrono::milliseconds limit);
  void signal(int sig) const;
  // Reaps it once it has exited within the limit.
  bool wait_exit(std::chrono::milliseconds limit);

 private:
  pid_t pid_ = -1;
  int out_fd_ = -1;
  std::string buffered_;
  bool reaped_ = false;
};

// A port on 127.0.0.1 that nothing listens on right now.
std::uint16_t free_port();
// Polls the condition every 10 ms; true once it holds.
bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds limit);
// A test program of tests/fixtures in the build folder.
std::filesystem::path fixture_program(const std::string& name);
// Asks the scaled waits of this test to be short (factor 0.02), in this
// process and in the programs it starts. Every test starts with the scale the
// process was started with.
void use_short_waits();

}  // namespace testing_support
