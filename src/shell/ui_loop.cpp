#include "shell/ui_loop.h"

namespace shell {

void HeadlessLoop::run() {
  std::unique_lock lock{mutex_};
  for (;;) {
    wake_.wait(lock, [&] { return quit_ || !queue_.empty(); });
    if (quit_) return;
    auto fn = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    fn();
    lock.lock();
  }
}

void HeadlessLoop::quit() {
  std::lock_guard lock{mutex_};
  quit_ = true;
  wake_.notify_all();
}

void HeadlessLoop::post(std::function<void()> fn) {
  std::lock_guard lock{mutex_};
  queue_.push_back(std::move(fn));
  wake_.notify_all();
}

}  // namespace shell
