/*
 * Builds the coroutine lock on a semaphore with a single permit: holding that permit is holding
 * the lock, and the returned Guard gives it back.
 */
#include "core/async_mutex.h"

#include <boost/system/system_error.hpp>

namespace core {

boost::asio::awaitable<AsyncMutex::Guard> AsyncMutex::lock() {
  const auto ec = co_await permit_.acquire();
  // A wait that ends without the permit throws, so a returned Guard means the lock is held.
  if (ec) throw boost::system::system_error(ec);
  co_return Guard{this};
}

std::optional<AsyncMutex::Guard> AsyncMutex::try_lock() {
  if (!permit_.try_acquire()) return std::nullopt;
  return std::optional<Guard>(std::in_place, this);
}

bool AsyncMutex::is_locked() const { return permit_.in_use() != 0; }

}  // namespace core
