#include "ws/outbound_queue.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <utility>

#include <boost/asio/experimental/concurrent_channel.hpp>

#include "core/http.h"
#include "core/wake_batch.h"

namespace ws {

namespace asio = boost::asio;

namespace detail {

// Spare texts kept for token frames: enough for the frames of a few batches
// in flight, and only of a token frame's size, so a large report's storage
// is not held on to.
constexpr std::size_t most_spares = 2048;
constexpr std::size_t largest_spare_bytes = 1024;

struct Queued {
  std::string text;
  bool stream = false;  // a token frame: may be dropped at the close
};

// The texts live in our own list: a channel's close() would drop what is
// still buffered. The channel only rings the receiver's bell.
struct QueueState {
  explicit QueueState(asio::any_io_executor executor) : bell(std::move(executor), 1) {}

  std::mutex mutex;
  std::deque<Queued> texts;
  std::vector<std::string> spares;
  std::size_t bytes = 0;
  bool closed = false;
  bool drop_streams = false;  // closed while full: token frames left go
  bool receiver_gone = false;
  bool receiver_waiting = false;  // the writer sleeps on the bell
  int waiting_producers = 0;
  std::condition_variable room;
  std::vector<std::function<void()>> resumes;  // of held streams, run once there is room
  std::function<void()> on_close;
  asio::experimental::concurrent_channel<void(boost::system::error_code)> bell;

  void ring() { bell.try_send(boost::system::error_code{}); }

  // Under the lock: the held streams to resume, once below the bound (or
  // when the queue can no longer hold anything back).
  std::vector<std::function<void()>> take_resumes() {
    if (resumes.empty() || (bytes >= outbound_stream_bound_bytes && !receiver_gone && !drop_streams)) return {};
    return std::exchange(resumes, {});
  }

  // Under the lock: whether a push must ring (only a sleeping writer needs
  // it; a busy one takes the text with its next batch).
  bool take_ring() { return std::exchange(receiver_waiting, false); }

  // Under the lock.
  void append(std::string text, bool stream) {
    bytes += text.size();
    texts.push_back(Queued{std::move(text), stream});
  }
  Queued take_front() {
    Queued front = std::move(texts.front());
    texts.pop_front();
    bytes -= front.text.size();
    return front;
  }
};

}  // namespace detail

OutboundQueue::OutboundQueue(std::shared_ptr<detail::QueueState> state) : state_(std::move(state)) {}

OutboundQueue::~OutboundQueue() {
  std::function<void()> on_close;
  std::vector<std::function<void()>> resumes;
  {
    std::lock_guard lock{state_->mutex};
    state_->closed = true;
    state_->drop_streams = state_->bytes >= outbound_stream_bound_bytes;
    on_close = std::exchange(state_->on_close, nullptr);
    resumes = state_->take_resumes();
  }
  state_->room.notify_all();
  state_->ring();
  if (on_close) on_close();
  for (auto& resume : resumes) resume();
}

bool OutboundQueue::push(std::string text) {
  bool ring = false;
  {
    std::lock_guard lock{state_->mutex};
    if (state_->receiver_gone) return false;
    state_->append(std::move(text), false);
    ring = state_->take_ring();
  }
  if (ring) state_->ring();
  return true;
}

bool OutboundQueue::push_stream(std::string text, std::chrono::milliseconds max_wait, std::string* spare) {
  bool ring = false;
  {
    std::unique_lock lock{state_->mutex};
    if (state_->bytes >= outbound_stream_bound_bytes && max_wait.count() > 0) {
      // The writer may still sleep on a wake held back for this thread's
      // batch: ring now, or the wait for room would last its whole limit.
      lock.unlock();
      state_->ring();
      lock.lock();
      ++state_->waiting_producers;
      state_->room.wait_for(lock, max_wait, [&] {
        return state_->receiver_gone || state_->bytes < outbound_stream_bound_bytes;
      });
      --state_->waiting_producers;
    }
    if (state_->receiver_gone) return false;
    state_->append(std::move(text), true);
    ring = state_->take_ring();
    if (spare && !state_->spares.empty()) {
      *spare = std::move(state_->spares.back());
      state_->spares.pop_back();
    }
  }
  // A thread handling a batch of engine events wakes the writer once, for all of them.
  if (ring) core::WakeBatch::wake(state_.get(), [state = state_] { state->ring(); });
  return true;
}

std::size_t OutboundQueue::queued_bytes() const {
  std::lock_guard lock{state_->mutex};
  return state_->bytes;
}

namespace {

class QueueBrake final : public core::http::StreamBrake {
 public:
  explicit QueueBrake(std::shared_ptr<detail::QueueState> state) : state_(std::move(state)) {}
  bool hold(std::function<void()> resume) override {
    std::lock_guard lock{state_->mutex};
    // Once the writer is gone or drops token frames, holding back saves nothing.
    if (state_->receiver_gone || state_->drop_streams || state_->bytes < outbound_stream_bound_bytes) return false;
    state_->resumes.push_back(std::move(resume));
    return true;
  }

 private:
  std::shared_ptr<detail::QueueState> state_;
};

}  // namespace

std::shared_ptr<core::http::StreamBrake> OutboundQueue::brake() const { return std::make_shared<QueueBrake>(state_); }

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
  std::vector<std::function<void()>> resumes;
  {
    std::lock_guard lock{state_->mutex};
    state_->receiver_gone = true;
    state_->texts.clear();
    state_->spares.clear();
    state_->bytes = 0;
    on_close = std::exchange(state_->on_close, nullptr);
    resumes = state_->take_resumes();
  }
  state_->room.notify_all();
  for (auto& resume : resumes) resume();
}

core::Task<std::optional<std::string>> OutboundReceiver::next() {
  for (;;) {
    {
      std::unique_lock lock{state_->mutex};
      // Closed while full: only reports and results are handed out.
      while (state_->drop_streams && !state_->texts.empty() && state_->texts.front().stream) state_->take_front();
      if (!state_->texts.empty()) {
        std::string text = state_->take_front().text;
        if (state_->waiting_producers > 0) state_->room.notify_all();
        auto resumes = state_->take_resumes();
        lock.unlock();
        for (auto& resume : resumes) resume();
        co_return text;
      }
      if (state_->closed) co_return std::nullopt;
      state_->receiver_waiting = true;
    }
    // A push after the check above has already rung, so this returns at once.
    co_await state_->bell.async_receive(asio::use_awaitable);
  }
}

core::Task<std::optional<std::vector<std::string>>> OutboundReceiver::next_batch(std::size_t max_bytes) {
  for (;;) {
    {
      std::unique_lock lock{state_->mutex};
      std::vector<std::string> batch;
      std::size_t bytes = 0;
      while (!state_->texts.empty() && (batch.empty() || bytes < max_bytes)) {
        auto item = state_->take_front();
        // The node is going offline behind a full queue: its reports and results go first.
        if (state_->drop_streams && item.stream) continue;
        bytes += item.text.size();
        batch.push_back(std::move(item.text));
      }
      if (state_->waiting_producers > 0) state_->room.notify_all();
      if (!batch.empty()) {
        auto resumes = state_->take_resumes();
        lock.unlock();
        for (auto& resume : resumes) resume();
        co_return batch;
      }
      if (state_->closed) co_return std::nullopt;
      state_->receiver_waiting = true;
    }
    co_await state_->bell.async_receive(asio::use_awaitable);
  }
}

void OutboundReceiver::recycle(std::vector<std::string>& texts) {
  {
    std::lock_guard lock{state_->mutex};
    auto& spares = state_->spares;
    for (auto& text : texts) {
      if (spares.size() >= detail::most_spares) break;
      if (text.capacity() == 0 || text.capacity() > detail::largest_spare_bytes) continue;
      text.clear();
      spares.push_back(std::move(text));
    }
  }
  texts.clear();  // what was not kept is freed here, outside the lock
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
