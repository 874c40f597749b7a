/*
 * Covers the work done on a heartbeat: moving an instance's effective concurrency to what its
 * calibrator supports, filling and serialising the metrics, and running the loop that sends them.
 * The adjustment divides the seed by t, bounds the result by mode cap and launch concurrency,
 * waits for enough equal beats, then resizes the gate that admits tasks. Most steps are called
 * directly on a TestApp, where needed with a registered instance. The last test starts the real
 * loop and reads what it sent through a Wire.
 */
#include "node/heartbeat.h"

#include <cmath>

#include <gtest/gtest.h>

#include "engine/engine.h"
#include "inference/calibrator.h"
#include "node/wire.h"
#include "state/app.h"
#include "ws/fake_connection.h"

namespace {

using namespace std::chrono_literals;
using testing_support::eventually;
using testing_support::keys_of;
using testing_support::LogCapture;
using testing_support::TestApp;
using testing_support::Wire;

// A llama instance of np slots whose calibrator asks for seed / t streams.
engine::InstancePtr add_llama(TestApp& t, std::uint32_t np, std::uint32_t gate, double seed, double t_idle) {
  auto built = engine::build_instance(t.app(), "m", engine::EngineKind::llama, 41000, {{"m.gguf", "main"}}, np, gate,
                                      seed, 0.3, t_idle, t_idle);
  EXPECT_TRUE(built.has_value());
  (*built)->effective_concurrency = gate;
  // The adjustment and the metrics are handed only the app, so an instance must be registered for
  // them to find it.
  engine::register_instance(t.app(), *built);
  return *built;
}

// A target is seed / t held within the mode cap and the launch concurrency, and it must repeat for
// hysteresisBeats beats in a row. With hysteresis 3 and seed 40, the first two beats leave 4 in
// place and the third sets 2. In the alternating row 40 / 20 = 2 and 60 / 20 = 3 keep restarting
// the count, so 8 stays. Seed 200 asks for 10, but the launch concurrency of 2 wins.
TEST(AdjustEffectiveConcurrency, AppliesATargetOnlyAfterEnoughEqualBeats) {
  const struct {
    const char* name;
    std::uint32_t hysteresis;
    std::uint32_t mode_cap;
    std::uint32_t np;
    std::uint32_t gate;
    std::vector<double> seeds;  // one per beat; t is 20, so seed 40 asks for 2
    std::vector<std::uint32_t> effective;
    const char* log_line;  // the one "concurrency adjusted" line, if any
  } cases[] = {
      {"three beats", 3, 16, 4, 4, {40, 40, 40, 40}, {4, 4, 2, 2},
       "concurrency adjusted: model=m 4 -> 2 (launch=4 n_compute=2 mode=idle mode_cap=16 t=20)"},
      {"zero acts as one", 0, 16, 4, 4, {40}, {2}, "concurrency adjusted: model=m 4 -> 2"},
      {"alternating targets never apply", 2, 16, 8, 8, {40, 60, 40, 60, 40}, {8, 8, 8, 8, 8}, nullptr},
      {"mode cap 0 acts as 1", 1, 0, 4, 4, {40}, {1}, "mode=idle mode_cap=0 t=20"},
      {"launch concurrency caps", 1, 16, 2, 1, {200}, {2}, "concurrency adjusted: model=m 1 -> 2 (launch=2 n_compute=10"},
      {"already there writes nothing", 1, 16, 4, 2, {40, 40}, {2, 2}, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestApp t;
    LogCapture logs;
    t.state().concurrency_config.with([&](state::ConcurrencyConfig& cfg) {
      cfg.hysteresisBeats = c.hysteresis;
      cfg.idle.modeCap = c.mode_cap;
    });
    auto instance = add_llama(t, c.np, c.gate, c.seeds[0], 20.0);
    for (std::size_t beat = 0; beat < c.seeds.size(); ++beat) {
      // Setting the seed before each beat fixes the target of that beat.
      inference::calibrator_set_seed(*instance->calibrator, c.seeds[beat]);
      const auto total = node::adjust_effective_concurrency(t.app());
      EXPECT_EQ(instance->effective_concurrency.load(), c.effective[beat]) << "beat " << beat;
      EXPECT_EQ(instance->gate->capacity(), std::max(c.effective[beat], 1u)) << "beat " << beat;
      // One instance is registered, so the returned total is its figure alone.
      EXPECT_EQ(total, c.effective[beat]);
    }
    int adjusted = 0;
    // rfind with position 0 matches only at the start of the line, so it works as a prefix test.
    for (const auto& line : logs.lines()) adjusted += line.rfind("concurrency adjusted:", 0) == 0;
    EXPECT_EQ(adjusted, c.log_line ? 1 : 0);
    if (c.log_line) {
      EXPECT_TRUE(logs.contains(c.log_line));
    }
  }
}

TEST(AdjustEffectiveConcurrency, ARaisedCapacityAdmitsAWaitingTask) {
  TestApp t;
  t.state().concurrency_config.with([](state::ConcurrencyConfig& cfg) { cfg.hysteresisBeats = 1; });
  // The gate opens with one slot while the seed asks for 40 / 20 = 2, below the launch concurrency
  // of 4, so a single beat adds exactly one place.
  auto instance = add_llama(t, 4, 1, 40.0, 20.0);
  // Held to the end of the test, so the waiter can get in only through added capacity and not
  // through a released slot.
  auto first = instance->gate->try_acquire();
  ASSERT_TRUE(first.has_value());
  std::atomic<bool> admitted{false};
  // The gate is passed by value, so the coroutine frame shares ownership of it while suspended.
  auto wait = [](std::shared_ptr<inference::InferenceGate> gate, std::atomic<bool>& flag) -> core::Task<void> {
    auto slot = co_await gate->acquire();
    flag = true;
  };
  t.app().spawn(wait(instance->gate, admitted));
  std::this_thread::sleep_for(30ms);
  EXPECT_FALSE(admitted);
  node::adjust_effective_concurrency(t.app());
  EXPECT_TRUE(eventually([&] { return admitted.load(); }, 2s));
}

TEST(NodeMetrics, WithoutALlamaInstanceOnlyTheModeFigures) {
  TestApp t;
  node::NodeMetrics m;
  node::fill_node_metrics(t.app(), m);
  const auto j = node::to_json(m);
  // Figures that were not set are left out of the JSON instead of being sent as null or 0.
  EXPECT_EQ(j.dump(), R"({"bandwidthGain":1.0,"launchConcurrency":1,"modeCap":16,"targetTokS":60.0,"vramRatio":0.15})");
}

TEST(NodeMetrics, ThePrimaryLlamaInstanceAddsItsCalibrationInSortedKeys) {
  TestApp t;
  t.state().concurrency_full.set(true);
  t.state().loaded_model.set("m");
  add_llama(t, 4, 4, 90.0, 30.0);
  node::NodeMetrics m;
  m.cpuUtil = 12;
  m.memUsedGb = node::mem_used_gb(3ull << 30);
  m.inflight = 2;
  m.gpuTempC = 70;
  node::fill_node_metrics(t.app(), m);
  const auto j = node::to_json(m);
  std::vector<std::string> keys;
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"bandwidthGain", "calibratorSamples", "cpuUtil", "emaTotalTokS", "gpuTempC",
                                            "inflight", "launchConcurrency", "loadedModel", "memUsedGb", "modeCap",
                                            "nComputeDyn", "targetTokS", "vramRatio"}));
  EXPECT_EQ(j["nComputeDyn"], 3);  // 90 / 30 in mode full
  EXPECT_EQ(j["emaTotalTokS"], 90.0);
  // A seed is not a measured sample, so the count is 0 although the estimate is already 90.
  EXPECT_EQ(j["calibratorSamples"], 0);
  EXPECT_EQ(j["modeCap"], 32);
  EXPECT_EQ(j["vramRatio"], 0.85);
  EXPECT_EQ(j["loadedModel"], "m");
}

TEST(NodeMetrics, NonFiniteNumbersGoOutAsNull) {
  node::NodeMetrics m;
  m.targetTokS = std::nan("");
  m.emaTotalTokS = INFINITY;
  EXPECT_EQ(node::to_json(m).dump(), R"({"emaTotalTokS":null,"targetTokS":null})");
}

// A gigabyte here is 2^30 bytes. 2^30 + 2^27 bytes make 1.125, which rounds up to 1.13, and one
// byte short of 16 rounds back to 16.0.
TEST(MemUsedGb, RoundsToTwoDecimals) {
  const struct {
    std::uint64_t bytes;
    double gb;
  } cases[] = {
      {3ull << 29, 1.5}, {1073741823ull, 1.0}, {0, 0.0}, {(1ull << 30) + (1ull << 27), 1.13}, {(16ull << 30) - 1, 16.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    EXPECT_DOUBLE_EQ(node::mem_used_gb(c.bytes), c.gb);
  }
}

TEST(HeartbeatSleep, NeverBelowOneSecond) {
  EXPECT_EQ(node::heartbeat_sleep(0), 1s);
  EXPECT_EQ(node::heartbeat_sleep(1), 1s);
  EXPECT_EQ(node::heartbeat_sleep(10), 10s);
}

// The first loop beats at once, sleeps one second and is replaced after 300 ms, before its second
// beat. Its successor also beats at once and finds the connection down when it wakes, so it ends
// without another beat. That makes two beats, where a loop that really slept 0 seconds would have
// sent many.
TEST(HeartbeatLoop, ARestartReplacesTheLoopAndAZeroIntervalDoesNotSpin) {
  TestApp t;
  LogCapture logs;
  auto& s = t.state();
  s.node_id.set(3);
  s.ws_status.set(state::WsStatus::connected);
  s.heartbeat_interval_sec.set(0);
  s.metric_interval_sec.set(0);
  Wire wire{t};
  node::restart_heartbeat_task(t.app());
  // Copied before the restart, because afterwards the state holds the handle of the second loop.
  const auto first = s.heartbeat_task.get();
  std::this_thread::sleep_for(300ms);
  node::restart_heartbeat_task(t.app());
  EXPECT_TRUE(eventually([&] { return first.is_finished(); }, 1s));
  EXPECT_TRUE(logs.contains("aborted stale heartbeat task before respawn"));
  std::this_thread::sleep_for(100ms);
  s.ws_status.set(state::WsStatus::disconnected);
  const auto second = s.heartbeat_task.get();
  ASSERT_TRUE(eventually([&] { return second.is_finished(); }, 3s));  // within one interval

  const auto beats = wire.take_parsed();
  ASSERT_EQ(beats.size(), 2u);  // one per loop: the zero interval sleeps a second
  for (const auto& beat : beats) {
    EXPECT_EQ(beat["type"], "heartbeat");
    EXPECT_EQ(beat["nodeId"], 3);
    ASSERT_TRUE(beat.contains("metrics"));  // the first beat of a loop carries metrics
    const auto& metrics = beat["metrics"];
    for (const char* key : {"cpuUtil", "memUsedGb", "inflight", "launchConcurrency", "targetTokS"}) {
      EXPECT_TRUE(metrics.contains(key)) << key;
    }
    EXPECT_FALSE(metrics.contains("gpuUtil"));  // no management library on this machine
  }
}

}  // namespace
