/*
 * Checks when the health watchdog declares an engine down and what taking down one instance does
 * to the rest of the node. The watchdog tests run its loop against a scripted clock, probe and
 * generation counter, so the ten-second sleeps cost no time and the order of sleep, generation
 * check and probe can be counted. The instance tests use a real gate and a wire to see that
 * waiting tasks are released, that the platform is told once, and that other instances stay up.
 * The loop yields either a reason for the down or nothing, when the engine was replaced or
 * stopped.
 */
#include "node/watchdog.h"

#include <deque>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/engine.h"
#include "node/instance_down.h"
#include "node/wire.h"
#include "support/test_support.h"

namespace {

using namespace std::chrono_literals;
using testing_support::LogCapture;
using testing_support::TestApp;
using testing_support::Wire;

// Sleeps return at once; each one is noted, and may move the generation.
struct ScriptedWatch {
  std::vector<std::chrono::milliseconds> sleeps;
  // Consumed from the front, one for each probe. It must hold at least as many outcomes as the
  // loop will ask for, since answer() doesn't check for an empty queue.
  std::deque<node::ProbeOutcome> answers;
  int probes = 0;
  std::uint64_t generation = 5;
  // Counted from 1; the default of -1 matches no count, so the generation then stays put.
  int bump_after_sleep = -1;  // the sleep after which the generation moves

  // A static function taking a pointer, because parameters are copied into the coroutine frame;
  // the task then doesn't depend on the lambda that started it.
  static core::Task<void> note_sleep(ScriptedWatch* w, std::chrono::milliseconds d) {
    w->sleeps.push_back(d);
    if (static_cast<int>(w->sleeps.size()) == w->bump_after_sleep) ++w->generation;
    co_return;
  }
  static core::Task<node::ProbeOutcome> answer(ScriptedWatch* w) {
    ++w->probes;
    auto outcome = w->answers.front();
    w->answers.pop_front();
    co_return outcome;
  }

  engine::HealthClock clock{[] { return std::uint64_t{0}; }, [this](std::chrono::milliseconds d) { return note_sleep(this, d); }};

  // The cycle borrows the clock and this object, so the ScriptedWatch must stay in place until the
  // loop has ended.
  node::WatchdogCycle cycle() {
    node::WatchdogCycle c;
    c.clock = &clock;
    c.generation = [this] { return generation; };
    c.start_generation = 5;
    c.probe = [this] { return answer(this); };
    c.probe_url = "http://127.0.0.1:8090/health";
    return c;
  }
};

constexpr auto ok = node::ProbeOutcome::healthy;
constexpr auto bad = node::ProbeOutcome::failed;
constexpr auto unknown = node::ProbeOutcome::inconclusive;

TEST(Watchdog, TwoFailuresThenA2xxResetTheCountAndTheThirdFailureInARowIsDown) {
  TestApp t;
  ScriptedWatch w;
  // The count goes 1, 2, back to 0 on the healthy answer, then 1, 2, 3. Without the reset the loop
  // would stop at the fourth probe instead of the sixth.
  w.answers = {bad, bad, ok, bad, bad, bad};
  auto reason = t.run(testing_support::boxed(node::watch_until_down(w.cycle())));
  // There are two layers of optional: the outer one says that the run gave a result, the inner one
  // is the reason for the down, or empty if the loop just ended.
  ASSERT_TRUE(reason.has_value());
  EXPECT_EQ(*reason, std::optional<std::string>("引擎探活失败：连续 3 次 http://127.0.0.1:8090/health 不可达"));
  EXPECT_EQ(w.probes, 6);
  EXPECT_EQ(w.sleeps, std::vector<std::chrono::milliseconds>(6, 10s)) << "a sleep before every probe";
}

TEST(Watchdog, AGenerationChangeEndsTheLoopWithoutAProbe) {
  TestApp t;
  LogCapture logs;
  ScriptedWatch w;
  w.answers = {bad, bad};
  // Sleep, probe, sleep, probe, then the third sleep moves the generation from 5 to 6. The loop
  // must compare generations after the sleep and before the probe, or it would blame the old
  // engine for the new one's answer.
  w.bump_after_sleep = 3;
  auto reason = t.run(testing_support::boxed(node::watch_until_down(w.cycle())));
  ASSERT_TRUE(reason.has_value());
  EXPECT_EQ(*reason, std::nullopt);
  EXPECT_EQ(w.probes, 2) << "two failures before the restart, no probe after it";
  EXPECT_TRUE(logs.contains("instance watchdog exiting, engine replaced/stopped (generation 5 -> 6)"));
}

// Probes that failed for the client's own want of descriptors: the engine is
// neither declared down by them nor cleared.
TEST(Watchdog, InconclusiveProbesNeitherCountNorReset) {
  TestApp t;
  {
    ScriptedWatch w;
    w.answers = {unknown, unknown, unknown, unknown, unknown, unknown};
    // Inconclusive answers alone never end the loop, so the seventh sleep does it, just after the
    // six scripted answers are used up.
    w.bump_after_sleep = 7;
    auto reason = t.run(testing_support::boxed(node::watch_until_down(w.cycle())));
    ASSERT_TRUE(reason.has_value());
    EXPECT_EQ(*reason, std::nullopt) << "six probes without descriptors take nothing down";
  }
  {
    ScriptedWatch w;
    // The failure count reads 1, 1, 2, 2, 2, 3: an inconclusive probe leaves it as it was, so the
    // sixth probe brings the engine down.
    w.answers = {bad, unknown, bad, unknown, unknown, bad};
    auto reason = t.run(testing_support::boxed(node::watch_until_down(w.cycle())));
    ASSERT_TRUE(reason.has_value());
    EXPECT_NE(*reason, std::nullopt) << "three real failures in a row still are";
    EXPECT_EQ(w.probes, 6);
  }
}

TEST(Watchdog, ProbeUrlByKind) {
  TestApp t;
  const struct {
    engine::EngineKind kind;
    const char* want;
  } cases[] = {
      {engine::EngineKind::llama, "http://127.0.0.1:8123/health"},
      {engine::EngineKind::audiocpp, "http://127.0.0.1:8123/health"},
      {engine::EngineKind::rapidocr, "http://127.0.0.1:8123/healthz"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    engine::EngineInstance instance;
    instance.kind = c.kind;
    instance.port = 8123;
    EXPECT_EQ(node::watchdog_probe_url(instance), c.want);
  }
}

// Registers the instance without setting loaded_model. Using a model name again puts the new
// instance in the place of the old one.
engine::InstancePtr add_watched_llama(TestApp& t, const std::string& model, std::uint16_t port) {
  auto built = engine::build_instance(t.app(), model, engine::EngineKind::llama, port, {{model + ".gguf", "main"}}, 1,
                                      1, 40.0, 0.3, 20.0, 10.0);
  EXPECT_TRUE(built.has_value());
  engine::register_instance(t.app(), *built);
  return *built;
}

int error_events(const TestApp& t, const std::string& model) {
  int n = 0;
  for (const auto& e : t.events()) {
    if (e.name == "model-status-changed" && e.payload.value("status", "") == "error" && e.payload.value("model", "") == model) ++n;
  }
  return n;
}

// Takes the shared pointer by value so that the gate lives as long as the wait. A gate that is
// shut down hands out a slot that owns nothing, which is how the waiter learns of the failure.
core::Task<bool> waiter_gets_empty_slot(std::shared_ptr<inference::InferenceGate> gate) {
  auto slot = co_await gate->acquire();
  co_return !slot.owns();
}

TEST(InstanceDown, RunsOnceRemovesOnlyThatInstanceAndShutsItsGate) {
  TestApp t;
  Wire wire{t};
  t.state().node_id.set(42);
  auto first = add_watched_llama(t, "m", 8090);
  auto other = add_watched_llama(t, "other", 8091);
  // Held by a task, so a later one waits at the gate.
  auto held = first->gate->try_acquire();
  ASSERT_TRUE(held.has_value());
  auto waiting = boost::asio::co_spawn(t.runtime().context(), waiter_gets_empty_slot(first->gate), boost::asio::use_future);

  t.run(node::instance_down(t.app(), first, "探活失败"));
  EXPECT_EQ(waiting.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(waiting.get()) << "the waiting task gets its failure instead of waiting for ever";
  EXPECT_TRUE(first->gate->is_shut_down());
  EXPECT_EQ(engine::get_instance(t.app(), "m"), nullptr);

  // A newer instance of the same model, then a second down of the old one: a no-op.
  auto newer = add_watched_llama(t, "m", 8092);
  t.run(node::instance_down(t.app(), first, "熔断累计 4 次：引擎反复坏死"));
  // Compares the instance itself, not just the model name: a late down of the old instance must
  // not remove its successor.
  EXPECT_EQ(engine::get_instance(t.app(), "m"), newer);
  EXPECT_FALSE(newer->gate->is_closed());
  EXPECT_EQ(error_events(t, "m"), 1);
  EXPECT_NE(engine::get_instance(t.app(), "other"), nullptr);

  int reports = 0;
  int error_statuses = 0;
  for (const auto& m : wire.take_parsed()) {
    if (m["type"] == "client_error_report" && m["errorType"] == "engine_down") {
      EXPECT_EQ(m["message"], "m: 探活失败");
      ++reports;
    }
    if (m["type"] == "model_status" && m["status"] == "error") ++error_statuses;
  }
  EXPECT_EQ(reports, 1);
  // Counts error statuses for any model, so it also shows that neither the newer instance nor the
  // other model was reported.
  EXPECT_EQ(error_statuses, 1);
}

TEST(InstanceDown, TheLastInstanceTakesTheNodeOffline) {
  TestApp t;
  Wire wire{t};
  t.state().node_id.set(42);
  auto only = add_watched_llama(t, "m", 8090);
  t.run(node::instance_down(t.app(), only, "r"));
  EXPECT_FALSE(t.state().node_id.get().has_value());
  std::vector<std::string> types;
  for (const auto& m : wire.take_parsed()) types.push_back(m["type"]);
  // The order matters as well: the model's status and the error report go out before the
  // deregistration that ends the node's session.
  EXPECT_EQ(types, (std::vector<std::string>{"model_status", "client_error_report", "deregister"}));
  EXPECT_EQ(t.state().llama_status.get(), state::LlamaStatus::stopped());
}

}  // namespace
