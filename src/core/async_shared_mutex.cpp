#include "core/async_shared_mutex.h"

#include <utility>

namespace core {

AsyncSharedMutex::Guard::Guard(Guard&& o) noexcept
    : m_(std::exchange(o.m_, nullptr)), shared_(o.shared_), room_(std::move(o.room_)) {}

AsyncSharedMutex::Guard& AsyncSharedMutex::Guard::operator=(Guard&& o) noexcept {
  if (this != &o) {
    release();
    m_ = std::exchange(o.m_, nullptr);
    shared_ = o.shared_;
    room_ = std::move(o.room_);
  }
  return *this;
}

void AsyncSharedMutex::Guard::release() {
  auto* m = std::exchange(m_, nullptr);
  if (!m) return;
  if (shared_) {
    m->leave_shared();
  } else {
    room_.release();
  }
}

boost::asio::awaitable<AsyncSharedMutex::Guard> AsyncSharedMutex::lock() {
  auto turn = co_await turnstile_.lock();
  auto room = co_await room_.lock();
  // Later arrivals queue behind the room, not the turnstile: passing it on
  // now keeps the order without a second lock to release.
  turn.release();
  co_return Guard{this, false, std::move(room)};
}

boost::asio::awaitable<AsyncSharedMutex::Guard> AsyncSharedMutex::lock_shared() {
  {
    // Behind every exclusive waiter that came first.
    auto turn = co_await turnstile_.lock();
  }
  auto arrival = co_await arrivals_.lock();
  {
    std::lock_guard count{count_mutex_};
    if (shared_holders_ > 0) {
      ++shared_holders_;
      co_return Guard{this, true, {}};
    }
  }
  // The first shared holder takes the room for all of them; departures
  // cannot empty the count meanwhile, it is 0.
  auto room = co_await room_.lock();
  std::lock_guard count{count_mutex_};
  shared_room_ = std::move(room);
  shared_holders_ = 1;
  co_return Guard{this, true, {}};
}

std::optional<AsyncSharedMutex::Guard> AsyncSharedMutex::try_lock() {
  auto turn = turnstile_.try_lock();
  if (!turn) return std::nullopt;
  auto room = room_.try_lock();
  if (!room) return std::nullopt;
  return Guard{this, false, std::move(*room)};
}

bool AsyncSharedMutex::is_locked() const { return room_.is_locked(); }

void AsyncSharedMutex::leave_shared() {
  AsyncMutex::Guard last;
  {
    std::lock_guard count{count_mutex_};
    if (--shared_holders_ == 0) last = std::move(shared_room_);
  }
  // Released outside the count's lock: it may hand the room to a waiter.
}

}  // namespace core
