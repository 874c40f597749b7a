/*
 * Tests the gate that limits how many tasks run at once: a task waits for a slot, holds it as an
 * object and gives it back when that object goes away. Tasks run on the app's runtime while the
 * test thread watches them through atomic flags. Things that should happen are polled for up to
 * two seconds; things that should not happen are checked after a short sleep. Closing, resizing,
 * cancelling and shutting down are each tried with tasks waiting.
 */
#include <atomic>
#include <chrono>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <gtest/gtest.h>

#include "inference/gate.h"
#include "support/child_process.h"
#include "support/test_support.h"

using namespace std::chrono_literals;
using inference::InferenceGate;

namespace {

// Starts a task that takes a slot and holds it until `release` is set.
struct Taker {
  // Atomic because the task sets or reads these on the runtime while the test thread uses them
  // too.
  std::atomic<bool> admitted{false};
  std::atomic<bool> release{false};
  std::atomic<bool> cancelled{false};
};

core::TaskHandle take(testing_support::TestApp& t, std::shared_ptr<InferenceGate> gate, Taker& taker) {
  return t.runtime().spawn(
      [](std::shared_ptr<InferenceGate> gate, Taker& taker) -> core::Task<void> {
        try {
          // The slot lives to the end of the try block, so setting release gives it back at the
          // task's next 5 ms check.
          auto slot = co_await gate->acquire();
          taker.admitted = true;
          while (!taker.release) co_await core::sleep_for(5ms);
        } catch (const boost::system::system_error&) {
          // Aborting the task makes the wait throw. The flag tells the test, and throwing again
          // lets the task still end as cancelled.
          taker.cancelled = true;
          throw;
        }
      }(std::move(gate), taker),
      "taker");
}

TEST(InferenceGate, ZeroGateAdmitsOne) {
  auto gate = InferenceGate::create(0);
  EXPECT_EQ(gate->capacity(), 1u);
  auto first = gate->try_acquire();
  ASSERT_TRUE(first);
  EXPECT_FALSE(gate->try_acquire());
  first.reset();
  EXPECT_EQ(gate->in_flight(), 0u);
  // The slot returned here is a temporary and is freed at the end of the statement.
  EXPECT_TRUE(gate->try_acquire());
}

TEST(InferenceGate, WaitersGetFreedSlotsInArrivalOrder) {
  testing_support::TestApp t;
  auto gate = InferenceGate::create(1);
  Taker a, b, c;
  take(t, gate, a);
  ASSERT_TRUE(testing_support::wait_until([&] { return a.admitted.load(); }, 2s));
  take(t, gate, b);
  // Gives b time to join the queue before c starts; without the pause their order would be left to
  // the runtime.
  std::this_thread::sleep_for(20ms);
  take(t, gate, c);
  std::this_thread::sleep_for(30ms);
  EXPECT_FALSE(b.admitted);
  EXPECT_FALSE(c.admitted);
  // Waiting tasks are not counted as in flight.
  EXPECT_EQ(gate->in_flight(), 1u);

  a.release = true;
  ASSERT_TRUE(testing_support::wait_until([&] { return b.admitted.load(); }, 2s));
  EXPECT_FALSE(c.admitted);  // b came first
  b.release = true;
  ASSERT_TRUE(testing_support::wait_until([&] { return c.admitted.load(); }, 2s));
  c.release = true;
  EXPECT_TRUE(testing_support::wait_until([&] { return gate->in_flight() == 0; }, 2s));
}

TEST(InferenceGate, ClosedGateHoldsTasksUntilOpened) {
  testing_support::TestApp t;
  // With room for two, nothing but the closing can hold the task back.
  auto gate = InferenceGate::create(2);
  gate->close();
  EXPECT_FALSE(gate->try_acquire());
  Taker a;
  take(t, gate, a);
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(a.admitted);
  gate->open();
  ASSERT_TRUE(testing_support::wait_until([&] { return a.admitted.load(); }, 2s));
  a.release = true;
}

TEST(InferenceGate, GrowingCapacityWakesWaitersShrinkingKeepsTasksIn) {
  testing_support::TestApp t;
  auto gate = InferenceGate::create(1);
  Taker a, b;
  take(t, gate, a);
  ASSERT_TRUE(testing_support::wait_until([&] { return a.admitted.load(); }, 2s));
  take(t, gate, b);
  std::this_thread::sleep_for(30ms);
  EXPECT_FALSE(b.admitted);
  gate->set_capacity(2);
  ASSERT_TRUE(testing_support::wait_until([&] { return b.admitted.load(); }, 2s));
  // Shrinking takes no slot away, so for a while two tasks are in flight with a capacity of one.
  gate->set_capacity(0);
  EXPECT_EQ(gate->capacity(), 1u);  // never 0
  EXPECT_EQ(gate->in_flight(), 2u);
  a.release = true;
  b.release = true;
  EXPECT_TRUE(testing_support::wait_until([&] { return gate->in_flight() == 0; }, 2s));
  // Succeeds only once both have left, because the capacity is now 1.
  EXPECT_TRUE(gate->try_acquire());
}

TEST(InferenceGate, CancelledWaiterLeavesNoSlotBehind) {
  testing_support::TestApp t;
  auto gate = InferenceGate::create(1);
  auto held = gate->try_acquire();
  Taker a;
  auto handle = take(t, gate, a);
  std::this_thread::sleep_for(30ms);
  handle.abort();
  ASSERT_TRUE(testing_support::wait_until([&] { return a.cancelled.load(); }, 2s));
  // Freed only after the wait has ended, so a cancelled waiter still in the queue would be handed
  // this slot and show up in the count below.
  held.reset();
  EXPECT_EQ(gate->in_flight(), 0u);
  EXPECT_TRUE(gate->try_acquire());  // the cancelled task did not take it
}

}  // namespace

namespace {

TEST(InferenceGate, ShutDownEndsEveryWaitWithoutASlot) {
  testing_support::TestApp t;
  auto gate = InferenceGate::create(1);
  auto held = gate->try_acquire();
  ASSERT_TRUE(held);
  std::atomic<int> ended{0};
  std::atomic<int> with_slot{0};
  auto waiter = [](std::shared_ptr<InferenceGate> gate, std::atomic<int>& ended,
                   std::atomic<int>& with_slot) -> core::Task<void> {
    // Shutting down does not throw: the wait returns normally with a slot that owns nothing, so
    // callers have to ask owns().
    auto slot = co_await gate->acquire();
    // Added before ended is raised, so once the test sees the final ended count this one is
    // complete too.
    with_slot += slot.owns();
    ++ended;
  };
  for (int i = 0; i < 3; ++i) t.runtime().spawn(waiter(gate, ended, with_slot));
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(ended.load(), 0);
  gate->shut_down();
  ASSERT_TRUE(testing_support::wait_until([&] { return ended.load() == 3; }, 2s));
  EXPECT_EQ(with_slot.load(), 0);
  // Later waits end at once, and opening does not bring the gate back.
  gate->open();
  EXPECT_TRUE(gate->is_closed());
  // The one slot is free again, so the refusal that follows comes from the shut-down gate and not
  // from a lack of room.
  held.reset();
  EXPECT_FALSE(gate->try_acquire());
  t.runtime().spawn(waiter(gate, ended, with_slot));
  EXPECT_TRUE(testing_support::wait_until([&] { return ended.load() == 4; }, 2s));
  EXPECT_EQ(with_slot.load(), 0);
  EXPECT_EQ(gate->in_flight(), 0u);
}

}  // namespace
