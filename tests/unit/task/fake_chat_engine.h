#pragma once

// A chat engine for task tests: delivers scripted deltas, then the scripted
// outcome or error; optionally holds every call until released, so tests can
// see how many run at once.

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "engine/engine.h"
#include "support/test_support.h"

namespace testing_support {

class FakeChatEngine final : public engine::AutoregressiveEngine {
 public:
  std::vector<std::pair<std::string, bool>> deltas;  // text, is reasoning
  std::optional<std::string> error;                  // fails after the deltas
  engine::ChatOutcome outcome;                       // content and counts; delta_count is filled in
  std::atomic<bool> hold{false};                     // calls wait until this turns false

  std::atomic<int> running{0};
  std::atomic<int> max_running{0};

  engine::Pending<engine::ChatOutcome> generate(engine::ChatRequest request, engine::DeltaCallback on_delta) override {
    {
      std::lock_guard lock{mutex_};
      requests_.push_back(request);
      threads_.push_back(std::this_thread::get_id());
    }
    const int now = ++running;
    for (int seen = max_running.load(); now > seen && !max_running.compare_exchange_weak(seen, now);) {
    }
    boost::asio::steady_timer timer{co_await boost::asio::this_coro::executor};
    while (hold.load()) {
      timer.expires_after(std::chrono::milliseconds(2));
      co_await timer.async_wait(boost::asio::use_awaitable);
    }
    engine::ChatOutcome answer = outcome;
    answer.delta_count = 0;
    for (const auto& [text, reasoning] : deltas) {
      on_delta(text, reasoning);
      ++answer.delta_count;
    }
    --running;
    if (error) co_return core::Error{*error};
    co_return answer;
  }

  std::vector<engine::ChatRequest> requests() const {
    std::lock_guard lock{mutex_};
    return requests_;
  }
  // The thread each call started on.
  std::vector<std::thread::id> threads() const {
    std::lock_guard lock{mutex_};
    return threads_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<engine::ChatRequest> requests_;
  std::vector<std::thread::id> threads_;
};

// A llama instance named "m" (not registered) whose chat engine is `fake`.
inline engine::InstancePtr chat_instance(TestApp& t, std::shared_ptr<FakeChatEngine> fake, std::uint32_t gate = 1,
                                         double seed = 100.0) {
  auto built = engine::build_instance(t.app(), "m", engine::EngineKind::llama, 41000, {{"m.gguf", "main"}}, gate, gate,
                                      seed, 0.3, 20.0, 10.0);
  if (!built) throw std::runtime_error(built.error().text);
  (*built)->autoregressive = std::move(fake);
  return *built;
}

}  // namespace testing_support
