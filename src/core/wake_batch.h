#pragma once

// Wake-ups held back to the end of a batch of work on one thread. A thread
// that handles many events in one go (a stream driver after one look at its
// sockets) opens a batch; a producer that would wake its consumer once per
// item it hands over asks for the wake here instead, and the consumer is
// woken once, after the whole batch, with everything in it. Without an open
// batch a wake runs at once.

#include <functional>
#include <utility>
#include <vector>

namespace core {

class WakeBatch {
 public:
  // Opens a batch on this thread; within an open one it adds nothing (the
  // outer batch runs the wakes).
  WakeBatch();
  // Runs each wake asked for during the batch, once per key, in the order
  // first asked.
  ~WakeBatch();
  WakeBatch(const WakeBatch&) = delete;
  WakeBatch& operator=(const WakeBatch&) = delete;

  // Runs `wake` now, or at the end of this thread's open batch; a wake asked
  // for again with the same key before then is not repeated.
  static void wake(const void* key, std::function<void()> wake);

 private:
  std::vector<std::pair<const void*, std::function<void()>>> wakes_;
  bool outermost_ = false;
};

}  // namespace core
