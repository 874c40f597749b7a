#pragma once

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
  bool is_set() const {
    std::lock_guard lock{mutex_};
    return set_;
  }
  // Sleeps for `duration`; true when the stop came first.
  bool wait_for(std::chrono::milliseconds duration) const {
    std::unique_lock lock{mutex_};
    return changed_.wait_for(lock, duration, [this] { return set_; });
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  bool set_ = false;
};

}  // namespace fake
