/*
 * Pins how the node stops taking work while something else keeps the GPU busy. The pure step
 * function is tested first, on scripted cycles of utilisation, model presence and tasks in flight,
 * then the reading of its limits from the configuration. The monitor tests run the real loop on
 * scripted samples and a clock whose sleeps do not wait. They also check who may reopen an
 * instance's gate when a pause overlaps with a drain or a restart, since each closes the same
 * gate.
 */
#include "node/external_load.h"

#include <deque>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/engine.h"
#include "support/test_support.h"

namespace {

using namespace std::chrono_literals;
using node::ExternalLoadStep;
using testing_support::LogCapture;
using testing_support::TestApp;

// One sample as the step function gets it. The defaults describe a llama model that is loaded and
// idle, so {90} alone is a cycle that counts towards a pause.
struct Cycle {
  std::uint32_t util;
  bool llama = true;
  std::uint32_t in_flight = 0;
};

std::vector<ExternalLoadStep> run_cycles(const node::ExternalLoadLimits& limits, const std::vector<Cycle>& cycles,
                                         bool paused = false) {
  // One state is carried through the whole run, so the counts build up from cycle to cycle; the
  // result has one step for each cycle.
  node::ExternalLoadState state;
  state.paused = paused;
  std::vector<ExternalLoadStep> steps;
  for (const auto& c : cycles) steps.push_back(node::external_load_step(state, limits, c.util, c.llama, c.in_flight));
  return steps;
}

// With the default limits, three cycles in a row at 90 or above pause, and four in a row below 50
// resume. A cycle that does not qualify sets the count back to zero: in
// {10},{50},{10},{10},{10},{10} the resume comes at the sixth cycle, where merely skipping the 50
// would give it at the fifth.
TEST(ExternalLoadStep, PauseAndResumeCounts) {
  using S = ExternalLoadStep;
  const node::ExternalLoadLimits built_in{};
  const struct {
    const char* name;
    std::vector<Cycle> cycles;
    bool paused;
    std::vector<ExternalLoadStep> want;
  } cases[] = {
      {"three at the threshold pause", {{90}, {90}, {90}}, false, {S::none, S::none, S::pause}},
      {"just below the threshold never counts", {{89}, {89}, {89}}, false, {S::none, S::none, S::none}},
      {"a task in flight resets the count", {{95}, {95}, {95, true, 1}, {95}, {95}}, false,
       {S::none, S::none, S::none, S::none, S::none}},
      {"no llama instance: never pauses", {{99, false}, {99, false}, {99, false}}, false, {S::none, S::none, S::none}},
      {"four below the resume threshold resume", {{10}, {10}, {10}, {10}}, true, {S::none, S::none, S::none, S::resume}},
      {"exactly at the resume threshold does not count", {{10}, {50}, {10}, {10}, {10}, {10}}, true,
       {S::none, S::none, S::none, S::none, S::none, S::resume}},
      {"no llama instance: a pause does not end", {{0, false}, {0, false}, {0, false}, {0, false}}, true,
       {S::none, S::none, S::none, S::none}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(run_cycles(built_in, c.cycles, c.paused), c.want);
  }
}

// With one pause cycle, a single sample of 90 is enough to pause.
TEST(ExternalLoadConfig, ZeroBeatsReadAsOneAndZeroSecondsAsOne) {
  state::ConcurrencyConfig config;
  config.gpuExternalPauseBeats = 0;
  config.gpuExternalResumeBeats = 0;
  config.gpuExternalSampleSec = 0;
  const auto limits = node::external_load_limits(config);
  EXPECT_EQ(limits.pause_cycles, 1u);
  EXPECT_EQ(limits.resume_cycles, 1u);
  EXPECT_EQ(run_cycles(limits, {{90}}), std::vector<ExternalLoadStep>{ExternalLoadStep::pause});
  EXPECT_EQ(node::external_load_sample_period(config), 1s);
  config.gpuExternalSampleSec = 7;
  EXPECT_EQ(node::external_load_sample_period(config), 7s);
}

engine::InstancePtr add_load_llama(TestApp& t, const std::string& model, std::uint16_t port) {
  auto built = engine::build_instance(t.app(), model, engine::EngineKind::llama, port, {{model + ".gguf", "main"}}, 2,
                                      2, 40.0, 0.3, 20.0, 10.0);
  EXPECT_TRUE(built.has_value());
  engine::register_instance(t.app(), *built);
  return *built;
}

// Samples from a script; the loop's sleeps return at once and are noted.
struct ScriptedSamples {
  std::deque<std::optional<std::uint32_t>> utils;
  std::vector<std::chrono::milliseconds> sleeps;
  TestApp* t = nullptr;
  // Static with the object passed in, so the coroutine keeps the pointer in its own frame instead
  // of depending on a lambda's captures.
  static core::Task<void> note_sleep(ScriptedSamples* s, std::chrono::milliseconds d) {
    s->sleeps.push_back(d);
    // The script is over: unloading ends the loop at its next check.
    if (s->utils.empty()) s->t->state().loaded_model.set(std::nullopt);
    co_return;
  }
  // The sleep callback holds `this`, so the object must stay where it is, neither copied nor
  // moved, while the loop uses it. The same goes for the sources below, which point at the clock
  // and the samples.
  engine::HealthClock clock{[] { return std::uint64_t{0}; }, [this](std::chrono::milliseconds d) { return note_sleep(this, d); }};
  node::ExternalLoadSources sources() {
    node::ExternalLoadSources s;
    s.clock = &clock;
    s.gpu_util = [this]() -> std::optional<std::uint32_t> {
      // An empty script reads like a missing sample, which neither counts nor resets.
      if (utils.empty()) return std::nullopt;
      auto u = utils.front();
      utils.pop_front();
      return u;
    };
    return s;
  }
};

std::vector<std::string> load_events(const TestApp& t) {
  std::vector<std::string> out;
  for (const auto& e : t.events()) {
    if (e.name == "external-load-changed") out.push_back(e.payload.dump());
  }
  return out;
}

// The loop takes one reading before its first sleep; if there is none it gives up, hence no sleeps
// at all.
TEST(ExternalLoadMonitor, WithoutAUtilisationItIsDisabledAtOnce) {
  TestApp t;
  LogCapture logs;
  ScriptedSamples s;
  s.t = &t;
  s.utils = {std::nullopt};
  t.run(node::external_load_monitor_loop(t.app(), s.sources()));
  EXPECT_TRUE(logs.contains("external load monitor disabled: gpu util unavailable"));
  EXPECT_TRUE(s.sleeps.empty());
}

TEST(ExternalLoadMonitor, AMissingSampleNeitherCountsNorResetsAndAPauseHoldsOnlyOpenGates) {
  TestApp t;
  LogCapture logs;
  auto serving = add_load_llama(t, "m", 8090);
  auto draining = add_load_llama(t, "d", 8091);
  node::close_gate_for_service(*draining);
  // The loop runs only while a model is loaded; the script clears this again to end it.
  t.state().loaded_model.set("m");
  ScriptedSamples s;
  s.t = &t;
  // The first sample only tells that utilisation can be read.
  s.utils = {42, 90, std::nullopt, 90, 90};
  t.run(node::external_load_monitor_loop(t.app(), s.sources()));
  EXPECT_EQ(load_events(t), std::vector<std::string>{R"({"paused":true})"}) << "paused at the fourth cycle";
  EXPECT_EQ(s.sleeps.front(), 5s);
  // Leaving the loop does not lift the pause. The flag and the closed gate stay until something
  // resumes.
  EXPECT_TRUE(t.state().external_load_paused.load());
  EXPECT_TRUE(serving->gate->is_closed());
  EXPECT_TRUE(logs.contains("external load pause: gpuUtil=90 无平台任务，暂停接单（draining）"));
  EXPECT_TRUE(logs.contains("external load monitor exiting: engine stopped"));

  node::external_load_resume(t.app());
  EXPECT_FALSE(serving->gate->is_closed());
  EXPECT_TRUE(draining->gate->is_closed()) << "a drain's gate is not the pause's to open";
  EXPECT_FALSE(t.state().external_load_paused.load());
}

// The pause is set directly and no loop is run. The checks follow the start call at once, so the
// leftover pause has to be lifted by that call itself, not by a later cycle of the monitor.
TEST(ExternalLoadMonitor, ARestartWhilePausedReopensExactlyThePausedGates) {
  TestApp t;
  auto paused = add_load_llama(t, "m", 8090);
  auto draining = add_load_llama(t, "d", 8091);
  node::close_gate_for_service(*draining);
  node::external_load_pause(t.app(), 95);
  ASSERT_TRUE(paused->gate->is_closed());

  node::start_external_load_monitor(t.app());
  EXPECT_FALSE(t.state().external_load_paused.load());
  EXPECT_FALSE(paused->gate->is_closed());
  EXPECT_TRUE(draining->gate->is_closed());
  // Starting also launched the monitor task, which this test has no use for.
  t.state().external_load_task.get().abort();
}

// The gate is already closed when the pause comes, so the pause does not take it over at that
// point. Ending the restart while paused must leave it closed but hand it to the pause; otherwise
// the resume would pass it over, as it does a drain's gate, and the instance would stay shut.
TEST(ExternalLoadMonitor, AnInstanceRestartedDuringAPauseIsOpenedByTheResume) {
  TestApp t;
  auto instance = add_load_llama(t, "m", 8090);
  node::close_gate_for_service(*instance);  // the restart begins
  node::external_load_pause(t.app(), 95);
  node::reopen_gate_after_restart(t.app(), *instance);  // the restart ends while paused
  EXPECT_TRUE(instance->gate->is_closed());
  node::external_load_resume(t.app());
  EXPECT_FALSE(instance->gate->is_closed());

  // Without a pause the restart opens it itself.
  node::close_gate_for_service(*instance);
  node::reopen_gate_after_restart(t.app(), *instance);
  EXPECT_FALSE(instance->gate->is_closed());
}

}  // namespace
