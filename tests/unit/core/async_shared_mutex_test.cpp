/*
 * Runs core::AsyncSharedMutex under coroutines on a live runtime and checks who gets in beside
 * whom, what an aborted wait leaves behind, and what a shutdown does to a lock still held. The
 * tests spawn hold_shared_mutex tasks, which count themselves in an atomic while they hold the
 * lock; the test thread polls those counters and ends a hold through a release flag. Short fixed
 * sleeps stand where a test must show that nothing has happened.
 */
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "core/async_shared_mutex.h"
#include "core/runtime.h"
#include "support/test_support.h"

namespace {

using namespace std::chrono_literals;

bool settled_within(const std::function<bool()>& done, std::chrono::milliseconds limit = 5s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// Takes the lock (shared or not), counts itself in while holding it, and
// holds it until `release` is set.
core::Task<void> hold_shared_mutex(core::AsyncSharedMutex& m, bool shared, std::atomic<int>& inside,
                      std::atomic<bool>& release) {
  core::AsyncSharedMutex::Guard guard;
  if (shared) {
    guard = co_await m.lock_shared();
  } else {
    guard = co_await m.lock();
  }
  ++inside;
  while (!release.load()) co_await core::sleep_for(1ms);
  // The count drops while the guard is still held, as the guard goes with the coroutine frame. A
  // writer let in next therefore finds readers already at 0.
  --inside;
}

TEST(AsyncSharedMutex, SharedHoldersGoTogetherAndTheExclusiveOneWaitsForAll) {
  testing_support::TestApp t;
  core::AsyncSharedMutex mutex;
  std::atomic<int> readers{0};
  std::atomic<int> writer{0};
  std::atomic<bool> release_readers{false};
  std::atomic<bool> release_writer{false};
  auto a = t.runtime().spawn(hold_shared_mutex(mutex, true, readers, release_readers));
  auto b = t.runtime().spawn(hold_shared_mutex(mutex, true, readers, release_readers));
  ASSERT_TRUE(settled_within([&] { return readers.load() == 2; })) << "two loads of one kind side by side";
  EXPECT_FALSE(mutex.try_lock().has_value());

  auto w = t.runtime().spawn(hold_shared_mutex(mutex, false, writer, release_writer));
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(writer.load(), 0) << "the install waits for both";
  // A shared arrival behind a waiting exclusive one waits too, so installs are not starved.
  std::atomic<int> late{0};
  // Already set, so this task would run straight through if it got the lock, and `late` could be
  // back at 0 when it is read. The is_finished() check below covers that case.
  std::atomic<bool> release_late{true};
  auto c = t.runtime().spawn(hold_shared_mutex(mutex, true, late, release_late));
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(late.load(), 0);
  EXPECT_FALSE(c.is_finished());

  release_readers = true;
  ASSERT_TRUE(settled_within([&] { return writer.load() == 1; }));
  EXPECT_EQ(readers.load(), 0);
  EXPECT_FALSE(c.is_finished()) << "no shared holder beside the exclusive one";
  release_writer = true;
  ASSERT_TRUE(settled_within([&] { return c.is_finished() && w.is_finished(); }));
  EXPECT_FALSE(mutex.is_locked());
  EXPECT_TRUE(mutex.try_lock().has_value());
}

TEST(AsyncSharedMutex, ACancelledWaiterTakesNothing) {
  testing_support::TestApp t;
  core::AsyncSharedMutex mutex;
  auto held = mutex.try_lock();
  ASSERT_TRUE(held.has_value());
  std::atomic<int> inside{0};
  std::atomic<bool> release{true};
  auto shared = t.runtime().spawn(hold_shared_mutex(mutex, true, inside, release));
  auto exclusive = t.runtime().spawn(hold_shared_mutex(mutex, false, inside, release));
  std::this_thread::sleep_for(20ms);
  shared.abort();
  exclusive.abort();
  ASSERT_TRUE(settled_within([&] { return shared.is_finished() && exclusive.is_finished(); }));
  // Given back after both tasks have ended, so it was the abort that ended their wait. A waiter
  // still registered would be granted the lock here and show up in is_locked().
  held.reset();
  EXPECT_EQ(inside.load(), 0);
  EXPECT_FALSE(mutex.is_locked());
  EXPECT_TRUE(mutex.try_lock().has_value());
}

// The exit tears pending tasks down while what they hold still lives: a
// lock released after its owner was gone once hung the client's exit.
TEST(RuntimeShutDown, TearsDownPendingTasksWhileTheirLocksStillLive) {
  auto runtime = std::make_unique<core::Runtime>(2);
  auto lock = std::make_unique<core::AsyncSharedMutex>();
  std::atomic<int> inside{0};
  std::atomic<bool> never{false};
  runtime->spawn(hold_shared_mutex(*lock, true, inside, never));
  ASSERT_TRUE(settled_within([&] { return inside.load() == 1; }));
  // `never` stays false, so the task is still looping with its guard at this point. The lock must
  // outlive the call, because releasing the guard touches it.
  runtime->shut_down();
  EXPECT_FALSE(lock->is_locked()) << "the frame's guard was released by the teardown";
  lock.reset();
  runtime.reset();
}

}  // namespace
