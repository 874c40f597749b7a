#include "ws/outbound_queue.h"

#include <deque>
#include <mutex>
#include <utility>

#include <boost/asio/experimental/concurrent_channel.hpp>

namespace ws {

namespace asio = boost::asio;

namespace detail {

// The texts live in our own list: a channel's close() would drop what is
// still buffered. The channel only rings the receiver's bell.
struct QueueState {
  explicit QueueState(asio::any_io_executor executor) : bell(std::move(executor), 1) {}

  std::mutex mutex;
  std::deque<std::string> texts;
  bool closed = false;
  bool receiver_gone = false;
  std::function<void()> on_close;
  asio::experimental::concurrent_channel<void(boost::system::error_code)> bell;

  void ring() { bell.try_send(boost::system::error_code{}); }
};

}  // namespace detail

OutboundQueue::OutboundQueue(std::shared_ptr<detail::QueueState> state) : state_(std::move(state)) {}

OutboundQueue::~OutboundQueue() {
  std::function<void()> on_close;
  {
    std::lock_guard lock{state_->mutex};
    state_->closed = true;
    on_close = std::exchange(state_->on_close, nullptr);
  }
  state_->ring();
  if (on_close) on_close();
}

bool OutboundQueue::push(std::string text) {
  {
    std::lock_guard lock{state_->mutex};
    if (state_->receiver_gone) return false;
    state_->texts.push_back(std::move(text));
  }
  state_->ring();
  return true;
}

OutboundReceiver::OutboundReceiver(std::shared_ptr<detail::QueueState> state) : state_(std::move(state)) {}

OutboundReceiver& OutboundReceiver::operator=(OutboundReceiver&& other) noexcept {
  if (this != &other) {
    release();
    state_ = std::move(other.state_);
  }
  return *this;
}

OutboundReceiver::~OutboundReceiver() { release(); }

void OutboundReceiver::release() {
  if (!state_) return;
  std::function<void()> on_close;  // let go of outside the lock
  std::lock_guard lock{state_->mutex};
  state_->receiver_gone = true;
  state_->texts.clear();
  on_close = std::exchange(state_->on_close, nullptr);
}

core::Task<std::optional<std::string>> OutboundReceiver::next() {
  for (;;) {
    {
      std::lock_guard lock{state_->mutex};
      if (!state_->texts.empty()) {
        std::string text = std::move(state_->texts.front());
        state_->texts.pop_front();
        co_return text;
      }
      if (state_->closed) co_return std::nullopt;
    }
    // A push after the check above has already rung, so this returns at once.
    co_await state_->bell.async_receive(asio::use_awaitable);
  }
}

void OutboundReceiver::on_close(std::function<void()> callback) {
  {
    std::lock_guard lock{state_->mutex};
    if (!state_->closed) {
      state_->on_close = std::move(callback);
      return;
    }
  }
  callback();
}

OutboundChannel make_outbound_queue(asio::any_io_executor executor) {
  auto state = std::make_shared<detail::QueueState>(std::move(executor));
  return OutboundChannel{std::make_shared<OutboundQueue>(state), OutboundReceiver{state}};
}

}  // namespace ws
