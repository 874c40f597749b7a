#pragma once

// Permits for coroutines: waiting suspends the task, never a thread, and
// waiters are served in arrival order. A waiting task that is cancelled stops
// waiting at once. The semaphore can be closed (no admission until opened) or
// shut down for good (every wait ends). Under the async mutex and the
// inference gate.

#include <atomic>
#include <cstdint>
#include <memory>

#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>

namespace core {

class AsyncSemaphore {
 public:
  // At least one permit.
  explicit AsyncSemaphore(std::uint32_t permits);
  ~AsyncSemaphore();
  AsyncSemaphore(const AsyncSemaphore&) = delete;
  AsyncSemaphore& operator=(const AsyncSemaphore&) = delete;

  // Waits without limit for a permit. Success: the caller holds one and must
  // release() it. operation_aborted: the waiting task was cancelled.
  // shut_down: the semaphore is shut down; nothing is held.
  boost::asio::awaitable<boost::system::error_code> acquire();
  // A permit when one is free right now and nobody is queued.
  bool try_acquire();
  // Gives a permit back; the next waiter gets it.
  void release();

  // Stops admission; holders keep their permits.
  void close();
  // Resumes admission and serves waiters; a shut-down semaphore stays closed.
  void open();
  // Closed for good: every waiting and every later acquire() ends with shut_down.
  void shut_down();
  // At least 1; waiters are served when it grew.
  void set_permits(std::uint32_t permits);

  std::uint32_t permits() const { return permits_.load(); }
  std::uint32_t in_use() const { return in_use_.load(); }
  bool is_closed() const { return closed_.load(); }
  bool is_shut_down() const { return shut_down_.load(); }

 private:
  struct Queue;

  bool try_claim();
  void serve_waiters();
  void cancel_waiter(std::uint64_t id);

  std::atomic<std::uint32_t> permits_;
  std::atomic<std::uint32_t> in_use_{0};
  std::atomic<bool> closed_{false};
  std::atomic<bool> shut_down_{false};
  std::unique_ptr<Queue> queue_;  // the waiters and the lock over them
};

}  // namespace core
