/*
 * Wraps the semaphore's permits in move-only slots that give themselves back. An owning slot
 * shares ownership of the gate, so the gate outlives the tasks it admitted.
 */
#include "inference/gate.h"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

namespace inference {

namespace asio = boost::asio;

std::shared_ptr<InferenceGate> InferenceGate::create(std::uint32_t gate) {
  return std::shared_ptr<InferenceGate>(new InferenceGate(gate == 0 ? 1 : gate));
}

InferenceGate::InferenceGate(std::uint32_t capacity) : permits_(capacity) {}

InferenceGate::Slot& InferenceGate::Slot::operator=(Slot&& o) noexcept {
  if (this != &o) {
    release();
    gate_ = std::move(o.gate_);
  }
  return *this;
}

void InferenceGate::Slot::release() {
  // Moving the pointer out makes a second release do nothing, and the local copy keeps the gate
  // alive during the call.
  if (auto gate = std::move(gate_)) gate->release_one();
}

std::optional<InferenceGate::Slot> InferenceGate::try_acquire() {
  if (!permits_.try_acquire()) return std::nullopt;
  return Slot{shared_from_this()};
}

asio::awaitable<InferenceGate::Slot> InferenceGate::acquire() {
  // Taken before suspending, so the gate cannot be destroyed while this task waits.
  auto self = shared_from_this();
  const auto ec = co_await permits_.acquire();
  // Shutdown is an ordinary outcome: callers must check owns() before proceeding.
  if (ec == asio::error::shut_down) co_return Slot{};
  if (ec) throw boost::system::system_error(ec);
  co_return Slot{std::move(self)};
}

void InferenceGate::close() { permits_.close(); }
void InferenceGate::open() { permits_.open(); }
void InferenceGate::shut_down() { permits_.shut_down(); }
void InferenceGate::set_capacity(std::uint32_t capacity) { permits_.set_permits(capacity); }

}  // namespace inference
