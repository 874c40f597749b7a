/*
 * Exercises the coroutine runtime, its blocking pool and lanes, and the awaitable mutex with real
 * threads and real time. Work started on other threads reports through atomics or locked
 * containers, and the test thread polls with wait_until before it asserts. Fixed sleeps are used
 * where a test needs a task to reach a certain await before the next step. Coroutine lambdas that
 * are spawned in place take their state as parameters, because the closure itself is gone before
 * the coroutine ends.
 */
#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <mutex>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <gtest/gtest.h>

#include "core/async_mutex.h"
#include "core/runtime.h"
#include "support/test_support.h"

using namespace std::chrono_literals;

namespace {

// The condition runs on the calling thread every 5 ms, so whatever it reads from a running task
// must be atomic or otherwise synchronised.
bool wait_until(const std::function<bool()>& cond, std::chrono::milliseconds limit = 3s) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (cond()) return true;
    std::this_thread::sleep_for(5ms);
  }
  // One last look after the deadline, so a condition that came true during the final sleep still
  // counts.
  return cond();
}

TEST(Runtime, AbortEndsTaskAtItsNextAwait) {
  core::Runtime rt(2);
  std::atomic<int> loops{0};
  // A captured counter would live in the temporary closure, which dies with this statement; a
  // parameter is kept in the coroutine frame across each await.
  auto handle = rt.spawn([](std::atomic<int>& n) -> core::Task<void> {
    for (;;) {
      ++n;
      co_await core::sleep_for(5ms);
    }
  }(loops));
  ASSERT_TRUE(wait_until([&] { return loops > 2; }));
  EXPECT_FALSE(handle.is_finished());
  handle.abort();
  ASSERT_TRUE(wait_until([&] { return handle.is_finished(); }));
  // The count is read only once the task is finished. The 30 ms that follow would hold several 5
  // ms rounds, so a loop still alive would move it on.
  int seen = loops;
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(loops, seen);
}

TEST(Runtime, AbortDuringBlockingWorkEndsAfterItReturns) {
  core::Runtime rt(2);
  std::atomic<bool> after{false};
  auto handle = rt.spawn([](core::Runtime& r, std::atomic<bool>& after) -> core::Task<void> {
    co_await r.spawn_blocking([] { std::this_thread::sleep_for(50ms); });
    co_await core::sleep_for(1ms);  // the first await after the abort throws
    after = true;
  }(rt, after));
  // Lets the task enter its 50 ms job, so that the abort arrives while the pool thread is still
  // asleep in it.
  std::this_thread::sleep_for(10ms);
  handle.abort();
  ASSERT_TRUE(wait_until([&] { return handle.is_finished(); }));
  EXPECT_FALSE(after);
}

TEST(Runtime, SpawnBlockingReturnsValueAndRethrows) {
  testing_support::TestApp t;
  auto value = t.run([](core::Runtime& r) -> core::Task<int> {
    co_return co_await r.spawn_blocking([] { return 41 + 1; });
  }(t.runtime()));
  EXPECT_EQ(value, 42);
  // The exception crosses twice: from the pool job through co_await into the coroutine, then out
  // of run() to the test thread.
  EXPECT_THROW(t.run([](core::Runtime& r) -> core::Task<int> {
                 co_return co_await r.spawn_blocking([]() -> int { throw std::runtime_error("boom"); });
               }(t.runtime())),
               std::runtime_error);
}

TEST(Runtime, BlockingPoolGrowsInsteadOfQueueing) {
  core::Runtime rt(2);
  std::atomic<int> started{0};
  std::atomic<bool> release{false};
  // No job returns before release is set, so started can reach 6 only if six threads run at once.
  // A pool that queued the later jobs would stay below that until wait_until gives up.
  for (int i = 0; i < 6; ++i) {
    rt.blocking_pool().post_fn([&] {
      ++started;
      while (!release) std::this_thread::sleep_for(1ms);
    });
  }
  // This is no ASSERT, because returning here would leave release false and the jobs spinning.
  EXPECT_TRUE(wait_until([&] { return started == 6; }));
  release = true;
}

// The process's thread count, from /proc.
std::size_t thread_count() {
  std::size_t n = 0;
  // Linux keeps one directory per thread here, so the entries need only be counted.
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

TEST(Runtime, BlockingPoolShutdownEndsEveryThreadItStarted) {
  // Later counts are compared with this baseline and not with a fixed number, since the process
  // may already have other threads.
  const std::size_t before = thread_count();
  {
    core::BlockingPool pool;
    std::atomic<int> done{0};
    for (int i = 0; i < 8; ++i) {
      pool.post_fn([&] {
        std::this_thread::sleep_for(20ms);
        ++done;
      });
    }
    // Each job sleeps before it counts, so done is 8 afterwards only if shutdown() waits for the
    // posted jobs as well as for the threads.
    pool.shutdown();
    EXPECT_EQ(done, 8);
    // Threads are joined, not merely told to stop: none is left even a moment later.
    EXPECT_EQ(thread_count(), before);
  }
  EXPECT_EQ(thread_count(), before);
}

TEST(Runtime, TheLaneRunsItsTasksOnOneThreadOfItsOwn) {
  core::Runtime rt(2);
  std::mutex mutex;
  std::set<std::thread::id> lane_threads;
  std::atomic<int> on_io{0};
  std::atomic<int> done{0};
  for (int i = 0; i < 8; ++i) {
    rt.spawn_on(rt.lane(), [](core::Runtime& r, std::mutex& m, std::set<std::thread::id>& seen, std::atomic<int>& io,
                              std::atomic<int>& n) -> core::Task<void> {
      // The await between steps gives a task the chance to resume elsewhere; a second thread would
      // then add a second id to the set.
      for (int step = 0; step < 3; ++step) {
        {
          std::lock_guard lock{m};
          seen.insert(std::this_thread::get_id());
        }
        if (r.on_io_thread()) ++io;
        co_await core::sleep_for(1ms);
      }
      ++n;
    }(rt, mutex, lane_threads, on_io, done));
  }
  ASSERT_TRUE(wait_until([&] { return done == 8; }));
  // The set can be read without its mutex: a task raises done after its last insert, so at 8 no
  // insert is still to come. The 24 below is 8 tasks times 3 steps.
  EXPECT_EQ(lane_threads.size(), 1u);
  EXPECT_EQ(on_io, 24);

  std::thread::id main_thread;
  // Both flags start as the opposite of what is expected, so a task that did not write them would
  // fail the test.
  bool main_on_io = false;
  bool pool_on_io = true;
  auto handle = rt.spawn([](core::Runtime& r, std::thread::id& id, bool& io, bool& pool_io) -> core::Task<void> {
    id = std::this_thread::get_id();
    io = r.on_io_thread();
    pool_io = co_await r.spawn_blocking([&r] { return r.on_io_thread(); });
  }(rt, main_thread, main_on_io, pool_on_io));
  ASSERT_TRUE(wait_until([&] { return handle.is_finished(); }));
  EXPECT_NE(main_thread, *lane_threads.begin());
  EXPECT_TRUE(main_on_io);
  EXPECT_FALSE(pool_on_io);

  // The connection lane is a thread of its own again, beside both.
  std::promise<std::pair<std::thread::id, bool>> connection_thread;
  boost::asio::post(rt.connection_lane(),
                    [&] { connection_thread.set_value({std::this_thread::get_id(), rt.on_io_thread()}); });
  // get() blocks until the posted handler has run, which also makes the pair ready to read.
  const auto [connection_id, connection_on_io] = connection_thread.get_future().get();
  EXPECT_NE(connection_id, *lane_threads.begin());
  EXPECT_NE(connection_id, main_thread);
  EXPECT_TRUE(connection_on_io);
}

// A task left waiting at exit is torn down with its context; one that holds a
// timer of the other context must find that context still standing.
TEST(Runtime, TasksLeftWaitingAtTeardownMayHoldTimersOfTheOtherContext) {
  std::atomic<int> waiting{0};
  {
    core::Runtime rt(2);
    auto holding = [](boost::asio::any_io_executor other, std::atomic<int>& n) -> core::Task<void> {
      // An Asio timer is tied to the context of its executor, and its destructor goes back to that
      // context.
      boost::asio::steady_timer held{other};
      held.expires_after(1h);
      ++n;
      co_await core::sleep_for(1h);
    };
    // The two tasks hold timers crosswise, lane to main and main to lane, so whichever context is
    // torn down first, the order is put to the test. Both are still in their one-hour sleep when
    // the block ends.
    rt.spawn_on(rt.lane(), holding(rt.executor(), waiting));
    rt.spawn(holding(rt.lane(), waiting));
    ASSERT_TRUE(wait_until([&] { return waiting == 2; }));
  }
  SUCCEED();  // the sanitizer build reports a timer freed with its context
}

TEST(AsyncMutex, WaitersGetTheLockInArrivalOrder) {
  testing_support::TestApp t;
  core::AsyncMutex mutex;
  std::vector<int> order;
  std::mutex order_mutex;
  // The test holds the lock itself, so the four tasks have to queue.
  auto first = mutex.try_lock();
  ASSERT_TRUE(first.has_value());
  std::vector<core::TaskHandle> tasks;
  for (int i = 0; i < 4; ++i) {
    tasks.push_back(t.runtime().spawn([](core::AsyncMutex& m, std::vector<int>& out, std::mutex& om,
                                         int id) -> core::Task<void> {
      auto guard = co_await m.lock();
      // Taken after the last await, so this std::mutex is not held while the coroutine is
      // suspended.
      std::lock_guard lock{om};
      out.push_back(id);
    }(mutex, order, order_mutex, i)));
    std::this_thread::sleep_for(10ms);  // fixes the arrival order
  }
  // Destroying the guard releases the lock to the first waiter; each waiter's own guard passes it
  // on as its coroutine ends.
  first.reset();
  ASSERT_TRUE(wait_until([&] {
    for (auto& h : tasks) if (!h.is_finished()) return false;
    return true;
  }));
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
  EXPECT_FALSE(mutex.is_locked());
}

// A free lock goes to its taker on the spot: a handler queued before the lock
// was asked for has not run yet when the taker holds it.
TEST(AsyncMutex, FreeLockIsTakenWithoutARoundThroughTheExecutor) {
  boost::asio::io_context io;
  core::AsyncMutex mutex;
  bool queued_ran = false;
  bool held_before_queued = false;
  // Capturing is fine here, as taker is a named local that lives until io.run() has returned.
  auto taker = [&]() -> core::Task<void> {
    // post() does not run the handler inline, so it has to wait until the coroutine gives up the
    // thread. If lock() went through the executor, this handler would come first and
    // held_before_queued would stay false.
    boost::asio::post(io, [&] { queued_ran = true; });
    auto guard = co_await mutex.lock();
    held_before_queued = !queued_ran;
  };
  boost::asio::co_spawn(io, taker(), boost::asio::detached);
  io.run();
  EXPECT_TRUE(held_before_queued);
  EXPECT_TRUE(queued_ran);
  EXPECT_FALSE(mutex.is_locked());
}

TEST(AsyncMutex, CancelledWaiterLeavesTheQueue) {
  testing_support::TestApp t;
  core::AsyncMutex mutex;
  auto held = mutex.try_lock();
  std::atomic<bool> got{false};
  auto waiter = t.runtime().spawn([](core::AsyncMutex& m, std::atomic<bool>& got) -> core::Task<void> {
    auto guard = co_await m.lock();
    got = true;
  }(mutex, got));
  // Time for the task to queue behind held, so that the abort meets a waiter and not a task that
  // has yet to ask.
  std::this_thread::sleep_for(20ms);
  waiter.abort();
  ASSERT_TRUE(wait_until([&] { return waiter.is_finished(); }));
  EXPECT_FALSE(got);
  // Were the aborted waiter still queued, this release could pass the lock to a task that is gone,
  // and it would stay locked.
  held.reset();
  EXPECT_FALSE(mutex.is_locked());
  EXPECT_TRUE(mutex.try_lock().has_value());
}

}  // namespace
