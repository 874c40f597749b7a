#include "core/async_mutex.h"

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/system_executor.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace core {

namespace asio = boost::asio;

asio::awaitable<AsyncMutex::Guard> AsyncMutex::lock() {
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(boost::system::error_code)>(
      [this](auto handler) {
        std::unique_lock lock{mutex_};
        if (!locked_) {
          locked_ = true;
          lock.unlock();
          auto ex = asio::get_associated_executor(handler, asio::system_executor());
          asio::post(ex, [h = std::move(handler)]() mutable { std::move(h)(boost::system::error_code{}); });
          return;
        }
        auto slot = asio::get_associated_cancellation_slot(handler);
        asio::any_io_executor ex = asio::get_associated_executor(handler);
        const auto id = next_id_++;
        waiters_.push_back(Waiter{id, Handler(std::move(handler)), slot, std::move(ex)});
        if (slot.is_connected()) {
          slot.assign([this, id](asio::cancellation_type type) {
            if (type != asio::cancellation_type::none) cancel_waiter(id);
          });
        }
      },
      asio::use_awaitable);
  co_return Guard{this};
}

std::optional<AsyncMutex::Guard> AsyncMutex::try_lock() {
  std::lock_guard lock{mutex_};
  if (locked_) return std::nullopt;
  locked_ = true;
  return std::optional<Guard>(std::in_place, this);
}

bool AsyncMutex::is_locked() const {
  std::lock_guard lock{mutex_};
  return locked_;
}

void AsyncMutex::unlock() {
  std::unique_lock lock{mutex_};
  if (waiters_.empty()) {
    locked_ = false;
    return;
  }
  // Ownership passes straight to the next waiter.
  Waiter next = std::move(waiters_.front());
  waiters_.pop_front();
  lock.unlock();
  complete(std::move(next), {});
}

void AsyncMutex::cancel_waiter(std::uint64_t id) {
  std::unique_lock lock{mutex_};
  for (auto it = waiters_.begin(); it != waiters_.end(); ++it) {
    if (it->id != id) continue;
    Waiter w = std::move(*it);
    waiters_.erase(it);
    lock.unlock();
    complete(std::move(w), asio::error::operation_aborted);
    return;
  }
}

void AsyncMutex::complete(Waiter waiter, boost::system::error_code ec) {
  auto ex = waiter.executor;
  // The slot is cleared on the handler's own executor, after any emit that is
  // running there has returned.
  asio::post(ex, [w = std::move(waiter), ec]() mutable {
    if (w.slot.is_connected()) w.slot.clear();
    std::move(w.handler)(ec);
  });
}

}  // namespace core
