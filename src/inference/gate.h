#pragma once

// The admission gate of one engine instance: at most `capacity` tasks at once,
// none while closed. Waiting suspends the task, never a thread.

#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/system/error_code.hpp>

namespace inference {

class InferenceGate : public std::enable_shared_from_this<InferenceGate> {
 public:
  // A gate value of 0 gives capacity 1: a gate never admits nothing.
  static std::shared_ptr<InferenceGate> create(std::uint32_t gate);

  // One admitted task; releasing it (destruction) frees the slot and wakes a waiter.
  class Slot {
   public:
    Slot() = default;
    Slot(Slot&& o) noexcept = default;
    Slot& operator=(Slot&& o) noexcept;
    ~Slot() { release(); }
    bool owns() const { return static_cast<bool>(gate_); }
    void release();

   private:
    friend class InferenceGate;
    explicit Slot(std::shared_ptr<InferenceGate> gate) : gate_(std::move(gate)) {}
    std::shared_ptr<InferenceGate> gate_;
  };

  // Waits without limit for the gate to be open with a free slot, in arrival
  // order. Throws operation_aborted when the waiting task is cancelled. Gives
  // an empty slot (owns() false) once the gate is shut down for good.
  boost::asio::awaitable<Slot> acquire();
  // A slot when one is free right now.
  std::optional<Slot> try_acquire();

  // Stops admission; tasks already in keep their slots.
  void close();
  // Resumes admission and wakes waiters; a shut-down gate stays closed.
  void open();
  // Closes the gate for good (its instance is out of service): every waiting
  // and every later acquire() ends at once with an empty slot, so no task
  // waits for a gate that will never open. Tasks already in keep their slots.
  void shut_down();
  // Sets the capacity (at least 1); waiters are woken when it grew.
  void set_capacity(std::uint32_t capacity);

  std::uint32_t capacity() const { return capacity_.load(); }
  std::uint32_t in_flight() const { return in_flight_.load(); }
  bool is_closed() const { return closed_.load(); }
  bool is_shut_down() const { return shut_down_.load(); }

  InferenceGate(const InferenceGate&) = delete;
  InferenceGate& operator=(const InferenceGate&) = delete;

 private:
  explicit InferenceGate(std::uint32_t capacity);

  using Handler = boost::asio::any_completion_handler<void(boost::system::error_code)>;
  struct Waiter {
    std::uint64_t id;
    Handler handler;
    boost::asio::cancellation_slot slot;
    boost::asio::any_io_executor executor;
  };

  bool try_claim();
  void release_one();
  // Hands free slots to waiters in arrival order.
  void admit_waiters();
  void cancel_waiter(std::uint64_t id);
  static void complete(Waiter waiter, boost::system::error_code ec);

  std::atomic<std::uint32_t> capacity_;
  std::atomic<std::uint32_t> in_flight_{0};
  std::atomic<bool> closed_{false};
  std::atomic<bool> shut_down_{false};

  std::mutex mutex_;  // guards the waiter list; claims racing with it are re-checked under it
  std::uint64_t next_id_ = 0;
  std::list<Waiter> waiters_;
};

}  // namespace inference
