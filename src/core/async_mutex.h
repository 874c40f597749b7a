#pragma once

// A FIFO mutex for coroutines: waiting suspends the task, never a thread.
// The lock may be held across awaits; waiting ends at once when the waiting
// task is cancelled.

#include <optional>

#include <boost/asio/awaitable.hpp>

#include "core/async_semaphore.h"

namespace core {

class AsyncMutex {
 public:
  class Guard {
   public:
    Guard() = default;
    explicit Guard(AsyncMutex* m) : m_(m) {}
    Guard(Guard&& o) noexcept : m_(o.m_) { o.m_ = nullptr; }
    Guard& operator=(Guard&& o) noexcept {
      if (this != &o) {
        release();
        m_ = o.m_;
        o.m_ = nullptr;
      }
      return *this;
    }
    ~Guard() { release(); }
    bool owns_lock() const { return m_ != nullptr; }
    void release() {
      if (m_) m_->unlock();
      m_ = nullptr;
    }

   private:
    AsyncMutex* m_ = nullptr;
  };

  AsyncMutex() = default;
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  // Waits for the lock in arrival order. Throws operation_aborted when cancelled.
  boost::asio::awaitable<Guard> lock();
  // The lock when it is free right now, else nothing.
  std::optional<Guard> try_lock();
  bool is_locked() const;

 private:
  void unlock() { permit_.release(); }

  AsyncSemaphore permit_{1};
};

}  // namespace core
