/*
 * Runs coroutines on a main context with several threads and on two lanes with one thread each,
 * and blocking jobs on a pool that grows on demand. spawn puts a task on its own strand and
 * returns a handle, whose shared control block carries the cancellation signal and the finished
 * flag. Shutdown goes in order: the contexts stop, their threads are joined, the pool drains, and
 * only then are the contexts torn down.
 */
#include "core/runtime.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include "core/log.h"

namespace core {

namespace {
auto logger() { return core::logger("app_lib::runtime"); }
constexpr auto idle_thread_lifetime = std::chrono::seconds(30);
}  // namespace

// ---- BlockingPool -----------------------------------------------------------

struct BlockingPool::Impl {
  std::mutex mutex;
  std::condition_variable wake;
  std::condition_variable all_done;
  std::deque<std::unique_ptr<Job>> queue;
  // Every worker is joined: one that ends moves itself to `finished`, and the
  // next post or the shutdown joins it, so no thread outlives the pool.
  std::unordered_map<std::thread::id, std::thread> running;
  std::vector<std::thread> finished;
  // Workers inside wait_for, including those already notified that have not yet retaken the lock.
  unsigned idle = 0;
  bool stopping = false;

  void worker() {
    std::unique_lock lock{mutex};
    for (;;) {
      if (queue.empty()) {
        // Tested only once the queue is empty, so jobs queued before a shutdown still run.
        if (stopping) break;
        ++idle;
        bool got = wake.wait_for(lock, idle_thread_lifetime,
                                 [&] { return stopping || !queue.empty(); });
        --idle;
        if (!got && queue.empty()) break;  // idle too long
        continue;
      }
      auto job = std::move(queue.front());
      queue.pop_front();
      lock.unlock();
      try {
        // Runs without the lock, so other workers can take jobs and the job itself may post. An
        // exception is logged here, since one leaving the thread function would end the process.
        job->run();
      } catch (const std::exception& e) {
        logger()->error("blocking job threw: {}", e.what());
      } catch (...) {
        logger()->error("blocking job threw");
      }
      // Destroyed before relocking, because the job's destructor may run code that needs this
      // mutex.
      job.reset();
      lock.lock();
    }
    if (auto self = running.find(std::this_thread::get_id()); self != running.end()) {
      finished.push_back(std::move(self->second));
      running.erase(self);
    }
    if (running.empty()) all_done.notify_all();
  }
};

namespace {
void join_all(std::vector<std::thread> threads) {
  for (auto& t : threads) {
    if (t.joinable()) t.join();
  }
}
}  // namespace

BlockingPool::BlockingPool() : impl_(std::make_unique<Impl>()) {}

BlockingPool::~BlockingPool() { shutdown(); }

void BlockingPool::post(std::unique_ptr<Job> job) {
  std::unique_lock lock{impl_->mutex};
  impl_->queue.push_back(std::move(job));
  auto ended = std::exchange(impl_->finished, {});
  // Compares with the whole queue, the new job included. If one idle worker has been notified but
  // has not yet taken its job, a second post sees idle 1 against queue 2 and starts a thread, so
  // that job does not wait behind the first.
  const bool idle_worker = impl_->idle >= impl_->queue.size();
  if (!idle_worker) {
    // The new worker waits for the lock, so it is registered before it runs.
    std::thread worker([impl = impl_.get()] { impl->worker(); });
    const auto id = worker.get_id();
    impl_->running.emplace(id, std::move(worker));
  }
  lock.unlock();
  // Woken after the unlock, the worker finds the lock free instead of waking
  // only to sleep on it again.
  if (idle_worker) impl_->wake.notify_one();
  // These threads released the lock before it was taken here, so they only have to return and the
  // joins are short.
  join_all(std::move(ended));
}

void BlockingPool::shutdown() {
  if (!impl_) return;
  std::unique_lock lock{impl_->mutex};
  impl_->stopping = true;
  impl_->wake.notify_all();
  // Waits for every worker to leave, so calling this from one of the pool's own jobs would never
  // return.
  impl_->all_done.wait(lock, [&] { return impl_->running.empty(); });
  auto ended = std::exchange(impl_->finished, {});
  lock.unlock();
  join_all(std::move(ended));
}

// ---- TaskHandle ---------------------------------------------------------------

struct TaskHandle::Control {
  explicit Control(asio::any_io_executor e) : executor(std::move(e)) {}
  asio::any_io_executor executor;
  asio::cancellation_signal signal;
  std::atomic<bool> finished{false};
};

void TaskHandle::abort() const {
  if (!control_ || control_->finished) return;
  // The signal is not thread-safe, so it is emitted on the task's executor, not on the calling
  // thread. The abort therefore takes effect later, and finished is tested again because the task
  // may end while this is queued.
  asio::post(control_->executor, [c = control_] {
    if (!c->finished) c->signal.emit(asio::cancellation_type::terminal);
  });
}

// An empty handle counts as finished.
bool TaskHandle::is_finished() const { return !control_ || control_->finished.load(); }

// ---- Runtime ------------------------------------------------------------------

namespace {

// A thread that runs the context until it stops.
std::thread run_thread(asio::io_context& io) {
  return std::thread([&io] {
    // An exception from a handler leaves run() while the context is still active, so the thread
    // logs it and enters again. A normal return means the context has stopped or has no work left.
    for (;;) {
      try {
        io.run();
        break;
      } catch (const std::exception& e) {
        logger()->error("runtime thread caught: {}", e.what());
      }
    }
  });
}

}  // namespace

Runtime::Runtime(unsigned threads)
    : work_(asio::make_work_guard(io_)),
      lane_work_(asio::make_work_guard(lane_)),
      connection_lane_work_(asio::make_work_guard(connection_lane_)) {
  // hardware_concurrency may return 0, so the default is at least 2; an explicit count is used as
  // given. The two lane threads come on top.
  if (threads == 0) threads = std::max(2u, std::thread::hardware_concurrency());
  threads_.reserve(threads + 2);
  for (unsigned i = 0; i < threads; ++i) threads_.push_back(run_thread(io_));
  threads_.push_back(run_thread(lane_));
  threads_.push_back(run_thread(connection_lane_));
}

Runtime::~Runtime() { shut_down(); }

void Runtime::shut_down() {
  // Joins the threads first, so no handler is running while the contexts are taken down.
  stop();
  if (torn_down_.exchange(true)) return;
  // Those of the lanes first, each while the main context still stands: a
  // task of one may hold a timer or a socket of another.
  lane_.shut_down();
  connection_lane_.shut_down();
  io_.shut_down();
}

// True on the lane threads as well as the main ones, and false on pool workers.
bool Runtime::on_io_thread() {
  return io_.get_executor().running_in_this_thread() || lane_.get_executor().running_in_this_thread() ||
         connection_lane_.get_executor().running_in_this_thread();
}

void Runtime::stop() {
  // Only the first call does the work. It must come from outside the runtime's threads, as a
  // thread cannot join itself.
  if (stopped_.exchange(true)) return;
  work_.reset();
  lane_work_.reset();
  connection_lane_work_.reset();
  // Stopping does not wait for suspended tasks; they stay where they are until the contexts are
  // torn down.
  io_.stop();
  lane_.stop();
  connection_lane_.stop();
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
  pool_.shutdown();
}

TaskHandle Runtime::spawn(Task<void> task, std::string name) {
  // The strand keeps one task's handlers from running at the same time on different threads, while
  // separate tasks still run in parallel.
  return spawn_on(asio::make_strand(io_), std::move(task), std::move(name));
}

// Adds no strand of its own: the executor should run one handler at a time, because the task and
// the abort signal share it.
TaskHandle Runtime::spawn_on(asio::any_io_executor executor, Task<void> task, std::string name) {
  TaskHandle handle;
  handle.control_ = std::make_shared<TaskHandle::Control>(std::move(executor));
  auto control = handle.control_;
  asio::co_spawn(control->executor, std::move(task),
                 asio::bind_cancellation_slot(
                     control->signal.slot(), [control, name = std::move(name)](std::exception_ptr e) {
                       control->finished = true;
                       if (!e) return;
                       try {
                         std::rethrow_exception(e);
                       } catch (const boost::system::system_error& err) {
                         // This is how an aborted wait normally ends, so it is logged at debug and
                         // not as an error.
                         if (err.code() == asio::error::operation_aborted) {
                           logger()->debug("{} aborted", name);
                         } else {
                           logger()->error("{} failed: {}", name, err.what());
                         }
                       } catch (const std::exception& err) {
                         logger()->error("{} failed: {}", name, err.what());
                       } catch (...) {
                         logger()->error("{} failed", name);
                       }
                     }));
  return handle;
}

Task<void> sleep_for(std::chrono::steady_clock::duration d) {
  // The timer uses the awaiting task's executor, so aborting that task ends the wait with
  // operation_aborted, thrown into the caller.
  asio::steady_timer timer{co_await asio::this_coro::executor};
  timer.expires_after(d);
  co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace core
