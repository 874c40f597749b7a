#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace fake {

// Set once when the program is told to stop; waits end early when it is.
class StopFlag {
 public:
  void set() {
    {
      std::lock_guard lock{mutex_};
      set_ = true;
    }
    changed_.notify_all();
  }
  // Lock-free: streams check it between tokens, many threads at once.
  bool is_set() const { return set_.load(std::memory_order_acquire); }
  // Sleeps for `duration`; true when the stop came first.
  bool wait_for(std::chrono::milliseconds duration) const {
    if (duration.count() <= 0) return is_set();
    std::unique_lock lock{mutex_};
    return changed_.wait_for(lock, duration, [this] { return is_set(); });
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::atomic<bool> set_ = false;
};

}  // namespace fake
