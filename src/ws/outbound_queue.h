#pragma once

// The outbound queue of one node connection: many producers, one consumer
// (the connection's writer), no bound. Its sending end is what AppState's
// ws_sender holds; the queue closes when the last reference to that end goes,
// and the writer still drains every text queued before, so a message pushed
// just before the connection is given up (deregister) reaches the socket.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/runtime.h"

namespace ws {

namespace detail {
struct QueueState;
}

// The sending end. Thread-safe; shared by reference count.
class OutboundQueue {
 public:
  explicit OutboundQueue(std::shared_ptr<detail::QueueState> state);
  // Closes the queue: the receiver hands out what is left, then reports the end.
  ~OutboundQueue();
  OutboundQueue(const OutboundQueue&) = delete;
  OutboundQueue& operator=(const OutboundQueue&) = delete;

  // Appends one text and wakes the receiver; never waits. False when the
  // receiver is gone (the writer has ended): the text is discarded.
  bool push(std::string text);

 private:
  std::shared_ptr<detail::QueueState> state_;
};

// The receiving end, owned by the one writer of the connection.
class OutboundReceiver {
 public:
  explicit OutboundReceiver(std::shared_ptr<detail::QueueState> state);
  OutboundReceiver(OutboundReceiver&&) noexcept = default;
  OutboundReceiver& operator=(OutboundReceiver&&) noexcept;
  // Marks the receiver gone, so later pushes fail.
  ~OutboundReceiver();

  // The next text in queue order; nothing once the queue is closed and
  // empty. Throws operation_aborted when the waiting task is cancelled.
  core::Task<std::optional<std::string>> next();

  // Runs `callback` once when the sending end closes: on the closing thread,
  // or at once when it has closed already. A later call replaces an earlier
  // one that has not run.
  void on_close(std::function<void()> callback);

 private:
  void release();
  std::shared_ptr<detail::QueueState> state_;
};

struct OutboundChannel {
  std::shared_ptr<OutboundQueue> sender;
  OutboundReceiver receiver;
};

// A new open queue; its wake-ups run through `executor`.
OutboundChannel make_outbound_queue(boost::asio::any_io_executor executor);

}  // namespace ws
