/*
 * Tests switching between the idle and full modes, from the stored setting to the running engines.
 * A switch takes its turn on a lock, does nothing if the mode is already in force, and otherwise
 * updates the live flag and the config and sends an event. Instances are built and registered
 * directly here, so their slot count and gate can be compared before and after. Log lines show
 * which way a switch took for an instance.
 */
#include <algorithm>
#include <chrono>
#include <thread>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include "config/config.h"
#include "engine/engine.h"
#include "lib/mode_switch.h"
#include "lib/restart.h"
#include "support/test_support.h"

namespace {

using namespace std::chrono_literals;

// Collects the announced modes in the order of the event list and skips other events, so a test
// can compare the whole sequence at once.
std::vector<std::string> modes_announced(testing_support::TestApp& t) {
  std::vector<std::string> modes;
  for (const auto& e : t.events()) {
    if (e.name == "concurrency-mode-changed") modes.push_back(e.payload.at("mode").get<std::string>());
  }
  return modes;
}

TEST(ModeSwitch, WithoutAModelItStoresSavesLogsAndAnnounces) {
  testing_support::TestApp t;
  testing_support::LogCapture log;
  t.run(lib::switch_concurrency_mode(t.app(), true));
  EXPECT_TRUE(t.state().concurrency_full.get());
  EXPECT_EQ(t.state().config.get().concurrencyMode, "full");
  // Loaded from disk again, since the two checks above would pass even if nothing had been saved.
  EXPECT_EQ(config::load_config(t.app().folders()).concurrencyMode, "full");
  EXPECT_TRUE(log.contains("挂机模式切换: full"));
  ASSERT_EQ(t.events().size(), 1u);
  EXPECT_EQ(t.events()[0].payload, (nlohmann::json{{"mode", "full"}}));
}

// A fresh app is in idle mode, so asking for false is no change. The stored mode stays unset and
// does not become "idle".
TEST(ModeSwitch, TheModeInForceDoesNothing) {
  testing_support::TestApp t;
  testing_support::LogCapture log;
  t.run(lib::switch_concurrency_mode(t.app(), false));
  EXPECT_TRUE(t.events().empty());
  EXPECT_FALSE(log.contains("挂机模式切换"));
  EXPECT_FALSE(testing_support::stands(t.app().folders().roaming / "config.json")) << "nothing saved";
  EXPECT_FALSE(t.state().config.get().concurrencyMode);
}

// Switches asked for while one runs wait their turn, in order: the last asked
// for is the mode in force, and each announces itself once.
TEST(ModeSwitch, SwitchesRunOneAfterTheOtherInOrder) {
  testing_support::TestApp t;
  // The test takes the lock itself and keeps the guard, so the three switches below pile up behind
  // it.
  auto held = t.run([](state::App& app) -> core::Task<core::AsyncMutex::Guard> {
    co_return co_await app.state().mode_switch_lock.lock();
  }(t.app()));
  auto first = t.app().spawn(lib::switch_concurrency_mode(t.app(), true), "first");
  // Gives the first task time to reach the lock before the second is spawned; without the pauses
  // the queue order would be left to the scheduler.
  std::this_thread::sleep_for(50ms);
  auto second = t.app().spawn(lib::switch_concurrency_mode(t.app(), false), "second");
  std::this_thread::sleep_for(50ms);
  auto third = t.app().spawn(lib::switch_concurrency_mode(t.app(), true), "third");
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(t.events().empty()) << "none runs while another holds the turn";
  held.release();
  // Bounds the wait, so a switch that never gets its turn ends in a failed check below and not in
  // a hanging run.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!(first.is_finished() && second.is_finished() && third.is_finished()) &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  // Three announcements also prove the order. Had the two full switches run back to back, the
  // second would have found its mode in force and stayed silent, leaving only two.
  EXPECT_EQ(modes_announced(t), (std::vector<std::string>{"full", "idle", "full"}));
  EXPECT_TRUE(t.state().concurrency_full.get());
  EXPECT_EQ(config::load_config(t.app().folders()).concurrencyMode, "full");
}

// Builds and registers an instance without starting a model. The 3 and 2 in the call are the slot
// count and gate capacity which the tests read back.
engine::InstancePtr add_instance(testing_support::TestApp& t, const std::string& name, engine::EngineKind kind,
                                 std::uint16_t port) {
  auto built = engine::build_instance(t.app(), name, kind, port, {{name + ".gguf", "main"}}, 3, 2, 40, 0.3, 20, 10);
  EXPECT_TRUE(built) << (built ? "" : built.error().text);
  engine::register_instance(t.app(), *built);
  return *built;
}

// Only llama instances are sized by the mode, and only from a cached
// architecture; the others keep their engine and gate.
TEST(ModeSwitch, OtherKindsAndUncachedLlamaModelsAreLeftAsTheyAre) {
  testing_support::TestApp t;
  testing_support::LogCapture log;
  // Neither can be sized, for different reasons: the first is not a llama engine, and the second
  // has no entry in the architecture cache.
  auto ocr = add_instance(t, "ocr", engine::EngineKind::rapidocr, 8091);
  auto llama = add_instance(t, "uncached", engine::EngineKind::llama, 8092);
  t.run(lib::switch_concurrency_mode(t.app(), true));
  for (const auto& i : {ocr, llama}) {
    SCOPED_TRACE(i->model_name);
    EXPECT_EQ(i->np.load(), 3u);
    EXPECT_EQ(i->gate->capacity(), 2u);
    EXPECT_EQ(i->effective_concurrency.load(), 2u);
    EXPECT_FALSE(i->gate->is_closed());
  }
  // Neither the gate-only nor the restart path may be logged, although the switch itself is still
  // announced.
  EXPECT_FALSE(log.contains("模式切换仅调闸门"));
  EXPECT_FALSE(log.contains("模式切换需重启实例"));
  EXPECT_EQ(modes_announced(t), std::vector<std::string>{"full"});
}

// The new mode keeps the slot count the engine runs: the gate alone changes,
// open all along, and no restart.
TEST(ModeSwitch, TheSameSlotCountChangesTheGateOnly) {
  testing_support::TestApp t;
  testing_support::LogCapture log;
  t.state().model_arch_cache.with([](auto& cache) { cache["q"] = state::ModelArch{8, 512, 8, 4}; });
  auto llama = add_instance(t, "q", engine::EngineKind::llama, 8093);
  // Asks the planner what full mode would give this instance instead of fixing numbers, so the
  // test holds if the sizing rules change.
  auto wanted = t.run(lib::build_mode_restart_context(t.app(), state::ConcurrencyMode::full, llama));
  ASSERT_TRUE(wanted);
  llama->np.store(wanted->np);
  // Starts the gate 3 above the wanted value, so an untouched gate is noticed: for a wanted 2 it
  // begins at 5 and must come down to 2.
  llama->gate->set_capacity(wanted->gate + 3);
  t.run(lib::switch_concurrency_mode(t.app(), true));
  EXPECT_EQ(llama->np.load(), wanted->np);
  // The gate never goes below 1, while the effective concurrency keeps the planned number: a plan
  // of 0 gives capacity 1 and effective 0.
  EXPECT_EQ(llama->gate->capacity(), std::max<std::uint32_t>(wanted->gate, 1));
  EXPECT_EQ(llama->effective_concurrency.load(), wanted->gate);
  EXPECT_FALSE(llama->gate->is_closed());
  EXPECT_TRUE(log.contains(fmt::format("模式切换仅调闸门: model=q -np={} 不变, gate={}", wanted->np, wanted->gate)));
  EXPECT_FALSE(log.contains("模式切换需重启实例"));
}

}  // namespace
