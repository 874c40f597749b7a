/*
 * Runs posted functions one at a time on the thread that calls run(), taking them from a
 * time-ordered queue that other threads fill under the same mutex.
 */
#include "shell/ui_loop.h"

namespace shell {

void HeadlessLoop::run() {
  std::unique_lock lock{mutex_};
  for (;;) {
    if (quit_) return;
    if (queue_.empty()) {
      wake_.wait(lock);
      continue;
    }
    const auto due = queue_.begin()->first;
    if (Clock::now() < due) {
      // Work posted meanwhile may be due sooner, so the front is looked up again after waking.
      wake_.wait_until(lock, due);
      continue;
    }
    auto fn = std::move(queue_.begin()->second);
    queue_.erase(queue_.begin());
    // Released during the call, so fn can itself post or quit without a deadlock.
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
  queue_.emplace(Clock::time_point::min(), std::move(fn));
  wake_.notify_all();
}

void HeadlessLoop::post_after(std::chrono::milliseconds delay, std::function<void()> fn) {
  std::lock_guard lock{mutex_};
  queue_.emplace(Clock::now() + delay, std::move(fn));
  wake_.notify_all();
}

}  // namespace shell
