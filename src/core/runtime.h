#pragma once

// The asynchronous runtime: a multi-threaded io_context for tasks, a lane of
// one thread for the work whose latency counts, and a growing pool of threads
// for blocking work.

#include <atomic>
#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace core {

namespace asio = boost::asio;

template <class T = void>
using Task = asio::awaitable<T>;

// Handle of a background task. Copies refer to the same task.
class TaskHandle {
 public:
  TaskHandle() = default;
  // Cancels the task at its next await; a finished task is left alone.
  void abort() const;
  // True once the task has returned, thrown or been cancelled.
  bool is_finished() const;
  // True when this handle refers to a task at all.
  bool valid() const { return static_cast<bool>(control_); }
  // True while the task is known and not finished.
  bool is_running() const { return valid() && !is_finished(); }
  // Two handles of the same task.
  bool operator==(const TaskHandle& other) const { return control_ == other.control_; }

  struct Control;

 private:
  friend class Runtime;
  std::shared_ptr<Control> control_;
};

// Threads for blocking work. A job never waits for a busy thread: when every
// thread is busy a new one starts; idle threads end after a while.
class BlockingPool {
 public:
  BlockingPool();
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  struct Job {
    virtual ~Job() = default;
    virtual void run() = 0;
  };
  void post(std::unique_ptr<Job> job);
  template <class F>
  void post_fn(F fn) {
    struct FnJob : Job {
      explicit FnJob(F f) : f(std::move(f)) {}
      void run() override { f(); }
      F f;
    };
    post(std::make_unique<FnJob>(std::move(fn)));
  }
  // Waits for running jobs and ends every thread.
  void shutdown();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

class Runtime {
 public:
  // threads 0 picks max(2, hardware threads).
  explicit Runtime(unsigned threads = 0);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::io_context& context() { return io_; }
  asio::any_io_executor executor() { return io_.get_executor(); }

  // A second io_context run by one thread of its own. A socket read there is
  // handled on the thread that read it, and what the handler starts runs on
  // at once: no hand-over between the main context's threads, each of which
  // costs a wake and, on a busy machine, a scheduler slice. Everything on it
  // runs one handler at a time, so keep blocking and long work off it.
  asio::any_io_executor lane() { return lane_.get_executor(); }
  // A third context, also of one thread, for one long-lived connection whose
  // reading and writing must not wait for the lane's work: the node
  // connection reads a task there and starts it there, and writes the
  // lane's frames while the lane reads the next ones.
  asio::any_io_executor connection_lane() { return connection_lane_.get_executor(); }

  // True on a thread of any of the contexts (where nothing may block).
  bool on_io_thread();

  // Starts a detached task on its own strand. An exception that escapes it is
  // logged; cancellation through the handle ends it quietly.
  TaskHandle spawn(Task<void> task, std::string name = "task");
  // The same on a given executor, typically the caller's own strand, so that
  // both tasks' handlers never run at the same time (a socket shared by a
  // reader task and a writer task needs that).
  TaskHandle spawn_on(asio::any_io_executor executor, Task<void> task, std::string name = "task");

  // Runs fn on the blocking pool and resumes the caller with its result (or its
  // exception). Cancelling the caller does not stop fn; its result is dropped.
  template <class F, class R = std::invoke_result_t<F&>>
  Task<R> spawn_blocking(F fn);

  BlockingPool& blocking_pool() { return pool_; }

  // Reads true once abandon_transfers() ran: the HTTP transfers that carry it
  // (core/http.h) end, so the exit does not wait for them on the pool.
  std::shared_ptr<const std::atomic<bool>> transfers_abandoned() const { return transfers_abandoned_; }
  // At exit, before shut_down(): ends every transfer that carries the flag.
  void abandon_transfers() { transfers_abandoned_->store(true); }

  // Stops the contexts and joins every thread. Idempotent.
  void stop();
  // stop(), then tears down the tasks still pending (their frames are
  // destroyed, releasing what they hold). Idempotent. Call it while what
  // those tasks refer to (the App and its locks) still lives; the destructor
  // does it otherwise.
  void shut_down();

 private:
  // An io_context whose pending work can be torn down before it is destroyed.
  class Context : public asio::io_context {
   public:
    using asio::io_context::io_context;
    void shut_down() { shutdown(); }
  };

  Context io_;
  Context lane_{1};
  Context connection_lane_{1};
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  asio::executor_work_guard<asio::io_context::executor_type> lane_work_;
  asio::executor_work_guard<asio::io_context::executor_type> connection_lane_work_;
  std::vector<std::thread> threads_;
  BlockingPool pool_;
  std::shared_ptr<std::atomic<bool>> transfers_abandoned_ = std::make_shared<std::atomic<bool>>(false);
  std::atomic<bool> stopped_{false};
  std::atomic<bool> torn_down_{false};
};

namespace detail {
template <class R>
using Slot = std::conditional_t<std::is_void_v<R>, std::monostate, R>;
}

template <class F, class R>
Task<R> Runtime::spawn_blocking(F fn) {
  using Value = detail::Slot<R>;
  auto outcome = co_await asio::async_initiate<const asio::use_awaitable_t<>&,
                                               void(std::exception_ptr, std::optional<Value>)>(
      [this](auto handler, F f) {
        auto work = asio::make_work_guard(asio::get_associated_executor(handler));
        auto state = std::make_shared<std::optional<decltype(handler)>>(std::move(handler));
        pool_.post_fn([state, work = std::move(work), f = std::move(f)]() mutable {
          std::exception_ptr error;
          std::optional<Value> value;
          try {
            if constexpr (std::is_void_v<R>) {
              f();
              value.emplace();
            } else {
              value.emplace(f());
            }
          } catch (...) {
            error = std::current_exception();
          }
          auto ex = work.get_executor();
          asio::dispatch(ex, [state, error, value = std::move(value)]() mutable {
            auto h = std::move(**state);
            state->reset();
            std::move(h)(error, std::move(value));
          });
        });
      },
      asio::use_awaitable, std::move(fn));
  if constexpr (!std::is_void_v<R>) co_return std::move(*outcome);
}

// Waits for the duration; throws operation_aborted when the task is cancelled.
Task<void> sleep_for(std::chrono::steady_clock::duration d);

}  // namespace core
