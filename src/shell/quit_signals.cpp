#include "shell/quit_signals.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <memory>

namespace shell {

namespace {

// Some libraries start threads before main (JavaScriptCore does), so a
// signal may land on a thread that never blocked it. A handler covers that
// case: it only writes to this eventfd, which the watcher also polls. The one
// piece of process-wide state a signal handler needs.
std::atomic<int> handler_fd{-1};
volatile std::sig_atomic_t handled_signal = 0;

void on_signal(int signo) {
  handled_signal = signo;
  const int fd = handler_fd.load();
  if (fd >= 0) {
    const std::uint64_t one = 1;
    (void)!::write(fd, &one, sizeof one);
  }
}

void install_handlers(void (*handler)(int)) {
  struct sigaction action {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &action, nullptr);
  ::sigaction(SIGTERM, &action, nullptr);
}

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

QuitSignals::QuitSignals(platform::UniqueFd signals, platform::UniqueFd handled, platform::UniqueFd stop,
                         std::function<void(int)> on_quit)
    : signals_(std::move(signals)), handled_(std::move(handled)), stop_(std::move(stop)), on_quit_(std::move(on_quit)) {
  handler_fd = handled_.get();
  install_handlers(on_signal);
  thread_ = std::thread([this] { loop(); });
}

core::Result<std::unique_ptr<QuitSignals>> QuitSignals::watch(std::function<void(int)> on_quit) {
  const sigset_t set = quit_set();
  platform::UniqueFd signals{::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK)};
  if (!signals.valid()) return core::Error{std::string("signalfd: ") + std::strerror(errno)};
  platform::UniqueFd handled{::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};
  platform::UniqueFd stop{::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};
  if (!handled.valid() || !stop.valid()) return core::Error{std::string("eventfd: ") + std::strerror(errno)};
  return std::unique_ptr<QuitSignals>(
      new QuitSignals(std::move(signals), std::move(handled), std::move(stop), std::move(on_quit)));
}

QuitSignals::~QuitSignals() {
  install_handlers(SIG_DFL);
  handler_fd = -1;
  const std::uint64_t one = 1;
  (void)!::write(stop_.get(), &one, sizeof one);
  if (thread_.joinable()) thread_.join();
}

void QuitSignals::loop() {
  for (;;) {
    pollfd fds[3] = {{signals_.get(), POLLIN, 0}, {handled_.get(), POLLIN, 0}, {stop_.get(), POLLIN, 0}};
    if (::poll(fds, 3, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[2].revents) return;
    if (fds[0].revents) {
      // Non-blocking: the handler on another thread may have taken the
      // signal between poll and read.
      signalfd_siginfo info{};
      if (::read(signals_.get(), &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
        on_quit_(static_cast<int>(info.ssi_signo));
      }
    }
    if (fds[1].revents) {
      std::uint64_t count = 0;
      if (::read(handled_.get(), &count, sizeof count) == static_cast<ssize_t>(sizeof count)) {
        on_quit_(static_cast<int>(handled_signal));
      }
    }
  }
}

}  // namespace shell
