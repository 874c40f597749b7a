#pragma once

// A FIFO mutex for coroutines: waiting suspends the task, never a thread.
// The lock may be held across awaits; waiting ends at once when the waiting
// task is cancelled.

#include <cstdint>
#include <list>
#include <mutex>
#include <optional>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/system/error_code.hpp>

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
  using Handler = boost::asio::any_completion_handler<void(boost::system::error_code)>;
  struct Waiter {
    std::uint64_t id;
    Handler handler;
    boost::asio::cancellation_slot slot;
    boost::asio::any_io_executor executor;  // the waiting task's own executor
  };

  void unlock();
  void cancel_waiter(std::uint64_t id);
  static void complete(Waiter waiter, boost::system::error_code ec);

  mutable std::mutex mutex_;
  bool locked_ = false;
  std::uint64_t next_id_ = 0;
  std::list<Waiter> waiters_;
};

}  // namespace core
