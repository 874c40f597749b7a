#pragma once

// The admission gate of one engine instance: at most `capacity` tasks at once,
// none while closed. Waiting suspends the task, never a thread.

#include <cstdint>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "core/async_semaphore.h"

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

  std::uint32_t capacity() const { return permits_.permits(); }
  std::uint32_t in_flight() const { return permits_.in_use(); }
  bool is_closed() const { return permits_.is_closed(); }
  bool is_shut_down() const { return permits_.is_shut_down(); }

  InferenceGate(const InferenceGate&) = delete;
  InferenceGate& operator=(const InferenceGate&) = delete;

 private:
  explicit InferenceGate(std::uint32_t capacity);

  void release_one() { permits_.release(); }

  core::AsyncSemaphore permits_;
};

}  // namespace inference
