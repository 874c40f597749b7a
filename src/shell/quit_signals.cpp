#include "shell/quit_signals.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>

namespace shell {

namespace {

sigset_t quit_set() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

}  // namespace

void block_quit_signals() {
  const sigset_t set = quit_set();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

QuitSignals::QuitSignals(platform::UniqueFd signals, platform::UniqueFd stop, std::function<void(int)> on_quit)
    : signals_(std::move(signals)), stop_(std::move(stop)), on_quit_(std::move(on_quit)) {
  thread_ = std::thread([this] { loop(); });
}

core::Result<std::unique_ptr<QuitSignals>> QuitSignals::watch(std::function<void(int)> on_quit) {
  const sigset_t set = quit_set();
  platform::UniqueFd signals{::signalfd(-1, &set, SFD_CLOEXEC)};
  if (!signals.valid()) return core::Error{std::string("signalfd: ") + std::strerror(errno)};
  platform::UniqueFd stop{::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};
  if (!stop.valid()) return core::Error{std::string("eventfd: ") + std::strerror(errno)};
  return std::unique_ptr<QuitSignals>(new QuitSignals(std::move(signals), std::move(stop), std::move(on_quit)));
}

QuitSignals::~QuitSignals() {
  const std::uint64_t one = 1;
  (void)!::write(stop_.get(), &one, sizeof one);
  if (thread_.joinable()) thread_.join();
}

void QuitSignals::loop() {
  for (;;) {
    pollfd fds[2] = {{signals_.get(), POLLIN, 0}, {stop_.get(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents) return;
    signalfd_siginfo info{};
    if (::read(signals_.get(), &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
      on_quit_(static_cast<int>(info.ssi_signo));
    }
  }
}

}  // namespace shell
