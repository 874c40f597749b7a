/*
 * Drives task::run_task with a fake engine and checks its path from gate to result. A run waits at
 * its instance's gate, counts itself in on the node and the instance, calls the engine, counts out
 * and sends one task_result. How it ends also updates the instance's breaker counts. Tests that
 * need several runs at once use start and poll with eventually, while single runs go through t.run
 * and are finished when it returns.
 */
#include "task/run.h"

#include <gtest/gtest.h>

#include "engine/engine.h"
#include "node/wire.h"
#include "task/fake_chat_engine.h"
#include "ws/fake_connection.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing_support::chat_instance;
using testing_support::eventually;
using testing_support::FakeChatEngine;
using testing_support::LogCapture;
using testing_support::TestApp;
using testing_support::Wire;

// Names model "m", which appears again in the error text for a model that is not loaded.
task::TaskMessage chat_task(const std::string& id) {
  task::AutoregressiveTask t;
  t.inferenceId = id;
  t.model = "m";
  t.messages = json::array();
  return task::TaskMessage{t};
}

task::TaskMessage decision_task(const std::string& id) {
  task::DecisionTask t;
  t.inferenceId = id;
  t.model = "m";
  return task::TaskMessage{t};
}

// `trips` breaker trips, each restart ended, none recent.
void trip_breaker(engine::EngineInstance& instance, int trips) {
  for (int i = 0; i < trips; ++i) {
    // Each restart is ended before the next begins, so every pass counts as a separate trip. The
    // time 0 keeps them all far in the past.
    engine::begin_breaker_restart(instance, 0);
    engine::end_breaker_restart(instance);
  }
}

// Only spawns the run, so callers must wait for its effects before checking them.
void start(TestApp& t, const engine::InstancePtr& instance, task::TaskMessage message) {
  t.app().spawn(task::run_task(t.app(), instance, std::move(message), std::chrono::steady_clock::now()));
}

// The task_result of every id, in the order they were sent.
std::vector<json> results_of(Wire& wire) {
  // Drops token frames, which share the wire with the results. Dumping and parsing again turns the
  // wire's ordered JSON into the plain json type used here.
  std::vector<json> out;
  for (auto& m : wire.take_parsed()) {
    if (m["type"] == "task_result") out.push_back(json::parse(m.dump()));
  }
  return out;
}

// Two slots and three runs: the fake engine holds the first two, so the third has to queue until
// they are let go.
TEST(RunTask, TheGateHoldsTheThirdRunAndItsQueueTimeShowsIt) {
  TestApp t{4};
  Wire wire{t};
  auto fake = std::make_shared<FakeChatEngine>();
  fake->deltas = {{"x", false}};
  fake->outcome.completion_tokens = 1;
  fake->hold = true;
  auto instance = chat_instance(t, fake, 2);
  for (const char* id : {"a", "b", "c"}) start(t, instance, chat_task(id));
  ASSERT_TRUE(eventually([&] { return fake->running.load() == 2; }, 2s));
  // Gives the third run a queue time that can be told from the others. The checks below split at
  // 70 ms, leaving some slack under the 80.
  std::this_thread::sleep_for(80ms);
  EXPECT_EQ(fake->requests().size(), 2u);  // the third waits at the gate
  EXPECT_EQ(instance->active_tasks.load(), 2u);
  EXPECT_EQ(t.state().active_tasks.get(), 2u);
  // Someone else reset the node's count meanwhile: counting out stops at 0.
  t.state().active_tasks.set(1);
  fake->hold = false;
  // An empty gate alone would not prove that the third run had been through, so the request count
  // is checked too.
  ASSERT_TRUE(eventually([&] { return fake->requests().size() == 3 && instance->gate->in_flight() == 0; }, 2s));
  EXPECT_EQ(fake->max_running.load(), 2);
  // The count is unsigned, so going below 0 would wrap to a huge number instead of showing a small
  // error.
  EXPECT_EQ(t.state().active_tasks.get(), 0u);
  EXPECT_EQ(instance->active_tasks.load(), 0u);

  const auto results = results_of(wire);
  ASSERT_EQ(results.size(), 3u);
  // The runs start in any order; whichever came third waited for a slot.
  std::vector<std::uint64_t> queued;
  for (const auto& r : results) queued.push_back(r["queueMs"].get<std::uint64_t>());
  // After sorting, the second value below 70 means two runs hardly waited, and the last one is the
  // run that was held back.
  std::sort(queued.begin(), queued.end());
  EXPECT_LT(queued[1], 70u);
  EXPECT_GE(queued[2], 70u);
  for (const auto& r : results) {
    EXPECT_TRUE(r["success"]);
    EXPECT_GE(r["runConcurrency"].get<int>(), 1);
    // Total time includes the time spent in the queue.
    EXPECT_GE(r["totalMs"], r["queueMs"]);
    EXPECT_EQ(r["promptMs"], 0);
  }
}

TEST(RunTask, AClosedGateHoldsRunsUntilItOpens) {
  TestApp t;
  Wire wire{t};
  auto fake = std::make_shared<FakeChatEngine>();
  fake->outcome.completion_tokens = 1;
  auto instance = chat_instance(t, fake, 2);
  // Both slots are free, so only the closed gate can be what stops the run.
  instance->gate->close();
  start(t, instance, chat_task("a"));
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(fake->requests().empty());
  instance->gate->open();
  ASSERT_TRUE(eventually([&] { return fake->requests().size() == 1 && instance->gate->in_flight() == 0; }, 2s));
  EXPECT_EQ(results_of(wire).size(), 1u);
}

// Shutting down ends the wait of queued runs with a failure and lets the run already in the engine
// finish normally. A run that arrives afterwards gets the same failure.
TEST(RunTask, AGateShutDownForGoodAnswersItsWaitingRunsAsNotLoaded) {
  TestApp t;
  Wire wire{t};
  auto fake = std::make_shared<FakeChatEngine>();
  fake->outcome.completion_tokens = 1;
  fake->hold = true;
  // With a single slot, the first run fills the gate and the next two must wait.
  auto instance = chat_instance(t, fake, 1);
  start(t, instance, chat_task("running"));
  ASSERT_TRUE(eventually([&] { return fake->running.load() == 1; }, 2s));
  for (const char* id : {"waiting-1", "waiting-2"}) start(t, instance, chat_task(id));
  std::this_thread::sleep_for(50ms);  // both are waiting at the gate
  instance->gate->close();
  instance->gate->shut_down();
  start(t, instance, chat_task("late"));
  std::this_thread::sleep_for(50ms);
  // The waiting runs never counted in: only the running one is in flight.
  EXPECT_EQ(t.state().active_tasks.get(), 1u);
  fake->hold = false;
  ASSERT_TRUE(eventually([&] { return instance->gate->in_flight() == 0 && t.state().active_tasks.get() == 0; }, 2s));
  // The running task counts out before its result is sent; reading the wire takes what it holds.
  std::vector<json> results;
  ASSERT_TRUE(eventually([&] {
    // Results are added up over several reads, since each read removes what it returns.
    for (auto& r : results_of(wire)) results.push_back(std::move(r));
    return results.size() >= 4;
  }, 2s));
  // A short wait and one more read after the fourth result, so that a second answer for some task
  // would be caught by the duplicate check below.
  std::this_thread::sleep_for(20ms);
  for (auto& r : results_of(wire)) results.push_back(std::move(r));

  std::map<std::string, json> by_id;
  for (const auto& r : results) {
    EXPECT_FALSE(by_id.contains(r["inferenceId"])) << r.dump();
    by_id[r["inferenceId"]] = r;
  }
  ASSERT_EQ(by_id.size(), 4u);
  EXPECT_TRUE(by_id["running"]["success"]);
  for (const char* id : {"waiting-1", "waiting-2", "late"}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(by_id[id]["errorMessage"], "模型 m 未加载或已卸载");
    // Runs that never got a slot report 0, although two of them did wait.
    EXPECT_EQ(by_id[id]["queueMs"], 0);
  }
  // Only the running task ever reached the engine.
  EXPECT_EQ(fake->requests().size(), 1u);
}

// Starting from one failure, the exact text `[engine-unhealthy]` anywhere in the error raises the
// count to 2. The same words in other letter case, or an ordinary error, leave it at 1, and a
// success sets it to 0.
TEST(RunTask, BreakerHookFollowsTheMarkerExactly) {
  const struct {
    const char* name;
    std::optional<std::string> error;
    std::uint32_t failures_after;  // starting from 1, a moment ago
  } cases[] = {
      {"success resets", std::nullopt, 0},
      {"marker after other words", "llama-server HTTP 503: [engine-unhealthy] x", 2},
      {"other letter case", "[Engine-Unhealthy] x", 1},
      {"plain failure", "task cancelled", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestApp t;
    Wire wire{t};
    auto fake = std::make_shared<FakeChatEngine>();
    fake->outcome.completion_tokens = 1;
    fake->error = c.error;
    auto instance = chat_instance(t, fake, 1);
    // One failure just now, after two trips.
    engine::count_engine_failure(*instance, engine::system_health_clock().now_ms());
    trip_breaker(*instance, 2);
    t.run(task::run_task(t.app(), instance, chat_task("a"), std::chrono::steady_clock::now()));
    EXPECT_EQ(engine::breaker_counts(*instance).consecutive_failures, c.failures_after);
    // A success also clears the two earlier trips, while a failure of either kind keeps them.
    EXPECT_EQ(engine::breaker_counts(*instance).cumulative_trips, c.error ? 2u : 0u);
    const auto results = results_of(wire);
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0]["success"], !c.error);
    // Run concurrency and prompt time belong to successful results only.
    EXPECT_EQ(results[0].contains("runConcurrency"), !c.error);
    EXPECT_EQ(results[0].contains("promptMs"), !c.error);
  }
}

// A decision task on a chat engine is answered with a failure, and both the node's count and the
// gate must still return to 0.
TEST(RunTask, ModesWithoutTheirEngineFailAfterCountingIn) {
  TestApp t;
  Wire wire{t};
  auto instance = chat_instance(t, std::make_shared<FakeChatEngine>(), 1);
  trip_breaker(*instance, 1);
  t.run(task::run_task(t.app(), instance, decision_task("d"), std::chrono::steady_clock::now()));
  const auto results = results_of(wire);
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0]["errorMessage"], "引擎 llama.cpp 不支持决策读出（模型行引擎类型配错）");
  EXPECT_EQ(results[0]["errorCode"], 50001);
  // This failure leaves the earlier trip in place, where a success would have cleared it.
  EXPECT_EQ(engine::breaker_counts(*instance).cumulative_trips, 1u);
  EXPECT_EQ(t.state().active_tasks.get(), 0u);
  EXPECT_EQ(instance->gate->in_flight(), 0u);
}

}  // namespace
