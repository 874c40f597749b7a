#include "lib/run.h"

#include <csignal>
#include <cstdio>
#include <cstring>
#include <optional>

#include "core/log.h"
#include "core/runtime.h"
#include "engine/engine.h"
#include "lib/setup.h"
#include "platform/platform.h"
#include "state/app.h"

namespace lib {

namespace {

// Blocks SIGINT and SIGTERM in every thread and returns once one arrives.
void wait_for_quit_signal() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  int sig = 0;
  sigwait(&set, &sig);
}

void block_quit_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

}  // namespace

int run(int argc, char** argv) {
  (void)argc;
  (void)argv;
  // Before any thread starts, so every thread inherits the mask.
  block_quit_signals();

  auto folders = platform::Folders::from_environment();
  if (!folders) {
    std::fprintf(stderr, "cannot determine the application data folders (no home folder)\n");
    return 1;
  }
  core::Runtime runtime;
  state::App app(runtime, state::Settings::from_environment(), *folders);

  if (auto r = setup_app(app); !r) {
    std::fprintf(stderr, "error while running application: %s\n", r.error().text.c_str());
    return 1;
  }

  wait_for_quit_signal();
  core::logger("app_lib")->info("quit requested");
  engine::kill_all_engines_at_exit(app);
  core::flush_logs();
  runtime.stop();
  return 0;
}

}  // namespace lib
