#include "inference/gate.h"

#include <algorithm>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/system_executor.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

namespace inference {

namespace asio = boost::asio;

std::shared_ptr<InferenceGate> InferenceGate::create(std::uint32_t gate) {
  return std::shared_ptr<InferenceGate>(new InferenceGate(std::max<std::uint32_t>(gate, 1)));
}

InferenceGate::InferenceGate(std::uint32_t capacity) : capacity_(capacity) {}

InferenceGate::Slot& InferenceGate::Slot::operator=(Slot&& o) noexcept {
  if (this != &o) {
    release();
    gate_ = std::move(o.gate_);
  }
  return *this;
}

void InferenceGate::Slot::release() {
  if (auto gate = std::move(gate_)) gate->release_one();
}

bool InferenceGate::try_claim() {
  if (closed_.load()) return false;
  auto current = in_flight_.load();
  while (current < capacity_.load()) {
    if (in_flight_.compare_exchange_weak(current, current + 1)) return true;
  }
  return false;
}

std::optional<InferenceGate::Slot> InferenceGate::try_acquire() {
  std::lock_guard lock{mutex_};
  // Queued tasks go first.
  if (!waiters_.empty() || !try_claim()) return std::nullopt;
  return Slot{shared_from_this()};
}

asio::awaitable<InferenceGate::Slot> InferenceGate::acquire() {
  auto self = shared_from_this();
  using Token = decltype(asio::as_tuple(asio::use_awaitable));
  const auto [ec] = co_await asio::async_initiate<const Token&, void(boost::system::error_code)>(
      [this](auto handler) {
        std::unique_lock lock{mutex_};
        if (shut_down_.load()) {
          lock.unlock();
          auto ex = asio::get_associated_executor(handler, asio::system_executor());
          asio::post(ex, [h = std::move(handler)]() mutable { std::move(h)(asio::error::shut_down); });
          return;
        }
        if (waiters_.empty() && try_claim()) {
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
      asio::as_tuple(asio::use_awaitable));
  if (ec == asio::error::shut_down) co_return Slot{};
  if (ec) throw boost::system::system_error(ec);
  // A waiter is woken only with a slot already claimed for it.
  co_return Slot{std::move(self)};
}

void InferenceGate::release_one() {
  in_flight_.fetch_sub(1);
  admit_waiters();
}

void InferenceGate::close() { closed_.store(true); }

void InferenceGate::open() {
  if (shut_down_.load()) return;
  closed_.store(false);
  admit_waiters();
}

void InferenceGate::shut_down() {
  std::list<Waiter> waiting;
  {
    std::lock_guard lock{mutex_};
    shut_down_.store(true);
    closed_.store(true);
    waiting.swap(waiters_);
  }
  for (auto& w : waiting) complete(std::move(w), asio::error::shut_down);
}

void InferenceGate::set_capacity(std::uint32_t capacity) {
  const auto value = std::max<std::uint32_t>(capacity, 1);
  const auto old = capacity_.exchange(value);
  if (value > old) admit_waiters();
}

void InferenceGate::admit_waiters() {
  std::list<Waiter> admitted;
  {
    std::lock_guard lock{mutex_};
    while (!waiters_.empty() && try_claim()) admitted.splice(admitted.end(), waiters_, waiters_.begin());
  }
  for (auto& w : admitted) complete(std::move(w), {});
}

void InferenceGate::cancel_waiter(std::uint64_t id) {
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

void InferenceGate::complete(Waiter waiter, boost::system::error_code ec) {
  auto ex = waiter.executor;
  asio::post(ex, [w = std::move(waiter), ec]() mutable {
    if (w.slot.is_connected()) w.slot.clear();
    std::move(w.handler)(ec);
  });
}

}  // namespace inference
