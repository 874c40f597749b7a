#pragma once

// The outbound queue of one node connection: many producers, one consumer
// (the connection's writer). Its sending end is what AppState's ws_sender
// holds; the queue closes when the last reference to that end goes, and the
// writer still drains every report and result queued before, so a message
// pushed just before the connection is given up (deregister) reaches the
// socket.
//
// Token frames are the bulk of the traffic and the only kind that may go:
// past a bound of queued bytes their producers wait (the engine's stream
// waits with them) instead of growing the queue without end, and when the
// queue closes while over the bound, the token frames still queued are
// dropped, so the reports and results behind them reach the peer first.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/runtime.h"

namespace core::http { class StreamBrake; }

namespace ws {

namespace detail {
struct QueueState;
}

// Queued bytes past which push_stream waits for the writer.
inline constexpr std::size_t outbound_stream_bound_bytes = 1 << 20;
// The most one batch of the writer holds (one text more may exceed it).
inline constexpr std::size_t outbound_batch_bytes = 256 << 10;

// The sending end. Thread-safe; shared by reference count.
class OutboundQueue {
 public:
  explicit OutboundQueue(std::shared_ptr<detail::QueueState> state);
  // Closes the queue: the receiver hands out what is left, then reports the end.
  ~OutboundQueue();
  OutboundQueue(const OutboundQueue&) = delete;
  OutboundQueue& operator=(const OutboundQueue&) = delete;

  // Appends one report or result and wakes the receiver; never waits. False
  // when the receiver is gone (the writer has ended): the text is discarded.
  bool push(std::string text);

  // Appends one token frame. While the queue holds more than the bound it
  // first waits, at most `max_wait`, for the writer to take some (never on
  // an io thread: the caller passes zero there). Dropped, like the rest,
  // once the receiver is gone; dropped as well if still queued when the
  // queue closes over its bound. `spare`, when given, receives an emptied
  // text the writer is done with (or is left empty), to build the next frame
  // in: a stream's frames then reuse storage instead of each allocating it
  // on the engine's thread and freeing it on the writer's. Pushed within a
  // core::WakeBatch, the frame wakes the writer at the batch's end.
  bool push_stream(std::string text, std::chrono::milliseconds max_wait, std::string* spare = nullptr);

  // Bytes queued and not yet taken by the writer.
  std::size_t queued_bytes() const;

  // Holds the engine streams that feed this queue while it is over its
  // bound, for producers that may not wait (on an io thread). It does not
  // keep the queue open.
  std::shared_ptr<core::http::StreamBrake> brake() const;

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

  // The next text in queue order (token frames left out after a close over
  // the bound); nothing once the queue is closed and empty. Throws
  // operation_aborted when the waiting task is cancelled.
  core::Task<std::optional<std::string>> next();

  // Everything queued, in order, up to about max_bytes (at least one text);
  // waits while the queue is empty and open; nothing once it is closed and
  // empty. After a close over the bound, token frames are left out. Throws
  // operation_aborted when the waiting task is cancelled.
  core::Task<std::optional<std::vector<std::string>>> next_batch(std::size_t max_bytes = outbound_batch_bytes);

  // Takes back the texts of a batch once they are written, as spares for
  // the token frames to come (see push_stream); the vector is left empty.
  void recycle(std::vector<std::string>& texts);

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
