/*
 * Hands out a limited number of permits to coroutines and queues those that find none. A free
 * permit is claimed by raising an atomic counter; otherwise the task's completion handler joins a
 * list guarded by a mutex. Releasing, opening or raising the limit moves waiters from the front of
 * that list, each with a permit claimed on its behalf, while cancellation and shutdown remove them
 * with an error. Handlers are posted to an executor after the queue's mutex is released, so a
 * resumed task can use the semaphore again without deadlock.
 */
#include "core/async_semaphore.h"

#include <algorithm>
#include <list>
#include <mutex>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/system_executor.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace core {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

using Handler = asio::any_completion_handler<void(error_code)>;

// One suspended acquire(). Whoever takes it off the list owns its completion, so the handler runs
// once even when a release and a cancellation race.
struct Waiter {
  std::uint64_t id;
  Handler handler;
  asio::cancellation_slot slot;
  asio::any_io_executor executor;  // the waiting task's own executor
};

void complete(Waiter waiter, error_code ec) {
  // Copied out first, because the waiter itself moves into the posted function.
  auto ex = waiter.executor;
  // The slot is cleared on the handler's own executor, after any emit that is
  // running there has returned.
  asio::post(ex, [w = std::move(waiter), ec]() mutable {
    if (w.slot.is_connected()) w.slot.clear();
    std::move(w.handler)(ec);
  });
}

// Completion for a handler that never entered the queue. It is still posted, since an asynchronous
// operation must not call its handler from inside its own initiation.
template <class H>
void complete_now(H handler, error_code ec) {
  auto ex = asio::get_associated_executor(handler, asio::system_executor());
  asio::post(ex, [h = std::move(handler), ec]() mutable { std::move(h)(ec); });
}

}  // namespace

// Claims that race with the queue are re-checked under its lock.
struct AsyncSemaphore::Queue {
  std::mutex mutex;
  std::uint64_t next_id = 0;
  std::list<Waiter> waiters;
};

AsyncSemaphore::AsyncSemaphore(std::uint32_t permits)
    : permits_(std::max<std::uint32_t>(permits, 1)), queue_(std::make_unique<Queue>()) {}

AsyncSemaphore::~AsyncSemaphore() = default;

// Raises the count by one unless closed or full. A failed exchange reloads `current`, so the limit
// is tested again: with 1 permit and two racing callers, the loser sees 1 and gets false.
bool AsyncSemaphore::try_claim() {
  if (closed_.load()) return false;
  auto current = in_use_.load();
  while (current < permits_.load()) {
    if (in_use_.compare_exchange_weak(current, current + 1)) return true;
  }
  return false;
}

bool AsyncSemaphore::try_acquire() {
  std::lock_guard lock{queue_->mutex};
  // Queued tasks go first.
  return queue_->waiters.empty() && try_claim();
}

asio::awaitable<error_code> AsyncSemaphore::acquire() {
  // A free permit with nobody queued is taken here, without a round through
  // the executor: the caller goes on on its own thread.
  if (try_acquire()) co_return error_code{};
  using Token = decltype(asio::as_tuple(asio::use_awaitable));
  const auto [ec] = co_await asio::async_initiate<const Token&, void(error_code)>(
      [this](auto handler) {
        // Looked at again under the lock: a permit released since the quick attempt above found no
        // waiter to wake, and queueing now without a new check could leave this task asleep beside
        // a free permit.
        std::unique_lock lock{queue_->mutex};
        // shut_down() sets the flag and empties the list under this same lock, so no waiter can
        // slip in after the list was emptied.
        if (shut_down_.load()) {
          lock.unlock();
          complete_now(std::move(handler), asio::error::shut_down);
          return;
        }
        if (queue_->waiters.empty() && try_claim()) {
          lock.unlock();
          complete_now(std::move(handler), error_code{});
          return;
        }
        auto slot = asio::get_associated_cancellation_slot(handler);
        asio::any_io_executor ex = asio::get_associated_executor(handler);
        const auto id = queue_->next_id++;
        queue_->waiters.push_back(Waiter{id, Handler(std::move(handler)), slot, std::move(ex)});
        if (slot.is_connected()) {
          // The slot keeps the id, not a pointer or iterator: the waiter may already have been
          // admitted when the signal arrives, and the id is then simply not found.
          slot.assign([this, id](asio::cancellation_type type) {
            if (type != asio::cancellation_type::none) cancel_waiter(id);
          });
        }
      },
      asio::as_tuple(asio::use_awaitable));
  // A waiter is woken only with a permit already claimed for it.
  co_return ec;
}

void AsyncSemaphore::release() {
  // The count drops before the queue is served, otherwise the claim for the next waiter would
  // still see the semaphore full.
  in_use_.fetch_sub(1);
  serve_waiters();
}

void AsyncSemaphore::close() { closed_.store(true); }

void AsyncSemaphore::open() {
  if (shut_down_.load()) return;
  closed_.store(false);
  serve_waiters();
}

void AsyncSemaphore::shut_down() {
  std::list<Waiter> waiting;
  {
    std::lock_guard lock{queue_->mutex};
    shut_down_.store(true);
    closed_.store(true);
    waiting.swap(queue_->waiters);
  }
  for (auto& w : waiting) complete(std::move(w), asio::error::shut_down);
}

// Lowering the limit takes nothing from holders. Going from 4 to 2 with 3 in use admits nobody
// until the count falls to 1.
void AsyncSemaphore::set_permits(std::uint32_t permits) {
  const auto value = std::max<std::uint32_t>(permits, 1);
  const auto old = permits_.exchange(value);
  if (value > old) serve_waiters();
}

void AsyncSemaphore::serve_waiters() {
  std::list<Waiter> admitted;
  {
    std::lock_guard lock{queue_->mutex};
    // Claiming and unlinking happen under one lock, so each claimed permit belongs to exactly one
    // waiter, the oldest first.
    auto& waiters = queue_->waiters;
    while (!waiters.empty() && try_claim()) admitted.splice(admitted.end(), waiters, waiters.begin());
  }
  for (auto& w : admitted) complete(std::move(w), {});
}

void AsyncSemaphore::cancel_waiter(std::uint64_t id) {
  std::unique_lock lock{queue_->mutex};
  auto& waiters = queue_->waiters;
  for (auto it = waiters.begin(); it != waiters.end(); ++it) {
    if (it->id != id) continue;
    Waiter w = std::move(*it);
    waiters.erase(it);
    lock.unlock();
    complete(std::move(w), asio::error::operation_aborted);
    return;
  }
}

}  // namespace core
