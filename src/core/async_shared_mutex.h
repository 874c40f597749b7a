#pragma once

// A shared/exclusive lock for coroutines: any number of shared holders at a
// time, or one exclusive holder. Waiting suspends the task, never a thread;
// an exclusive waiter holds back the shared ones that come after it, so it
// is not starved. Waiting ends at once when the waiting task is cancelled.

#include <cstdint>
#include <mutex>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "core/async_mutex.h"

namespace core {

class AsyncSharedMutex {
 public:
  // Releases what it holds (shared or exclusive) when it ends.
  class Guard {
   public:
    Guard() = default;
    Guard(Guard&& o) noexcept;
    Guard& operator=(Guard&& o) noexcept;
    ~Guard() { release(); }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    bool owns_lock() const { return m_ != nullptr; }
    void release();

   private:
    friend class AsyncSharedMutex;
    Guard(AsyncSharedMutex* m, bool shared, AsyncMutex::Guard room) : m_(m), shared_(shared), room_(std::move(room)) {}
    AsyncSharedMutex* m_ = nullptr;
    bool shared_ = false;
    AsyncMutex::Guard room_;  // exclusive only
  };

  AsyncSharedMutex() = default;
  AsyncSharedMutex(const AsyncSharedMutex&) = delete;
  AsyncSharedMutex& operator=(const AsyncSharedMutex&) = delete;

  // Exclusive, in arrival order. Throws operation_aborted when cancelled.
  boost::asio::awaitable<Guard> lock();
  // Shared with the other shared holders. Throws operation_aborted when cancelled.
  boost::asio::awaitable<Guard> lock_shared();
  // The exclusive lock when nobody holds or waits for the lock right now.
  std::optional<Guard> try_lock();
  // Held by anyone, shared or exclusive.
  bool is_locked() const;

 private:
  void leave_shared();

  // Exclusive holders and waiters queue here; a shared one passes it on arrival.
  AsyncMutex turnstile_;
  // Held by the exclusive holder, or on behalf of all shared holders.
  AsyncMutex room_;
  // Shared arrivals one at a time, so only the first of them waits for the room.
  AsyncMutex arrivals_;
  mutable std::mutex count_mutex_;
  std::uint32_t shared_holders_ = 0;
  AsyncMutex::Guard shared_room_;  // the room while shared holders are in
};

}  // namespace core
