#pragma once

// SIGINT and SIGTERM as quit requests. Both are blocked in our threads (call
// block_quit_signals() before any thread starts) and read from a signalfd on
// a thread of their own; while watched, a handler catches the ones that land
// on a thread a library started before main.

#include <functional>
#include <thread>

#include "core/result.h"
#include "platform/unique_fd.h"

namespace shell {

// Blocks SIGINT and SIGTERM in the calling thread and the threads it starts.
void block_quit_signals();

class QuitSignals {
 public:
  // `on_quit` runs on the watcher thread for every signal that arrives.
  static core::Result<std::unique_ptr<QuitSignals>> watch(std::function<void(int signal)> on_quit);
  ~QuitSignals();
  QuitSignals(const QuitSignals&) = delete;
  QuitSignals& operator=(const QuitSignals&) = delete;

 private:
  QuitSignals(platform::UniqueFd signals, platform::UniqueFd handled, platform::UniqueFd stop,
              std::function<void(int)> on_quit);
  void loop();

  platform::UniqueFd signals_;
  platform::UniqueFd handled_;
  platform::UniqueFd stop_;
  std::function<void(int)> on_quit_;
  std::thread thread_;
};

}  // namespace shell
