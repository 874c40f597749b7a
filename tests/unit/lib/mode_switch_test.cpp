#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "config/config.h"
#include "lib/mode_switch.h"
#include "support/test_support.h"

namespace {

using namespace std::chrono_literals;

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
  EXPECT_EQ(config::load_config(t.app().folders()).concurrencyMode, "full");
  EXPECT_TRUE(log.contains("挂机模式切换: full"));
  ASSERT_EQ(t.events().size(), 1u);
  EXPECT_EQ(t.events()[0].payload, (nlohmann::json{{"mode", "full"}}));
}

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
  auto held = t.run([](state::App& app) -> core::Task<core::AsyncMutex::Guard> {
    co_return co_await app.state().mode_switch_lock.lock();
  }(t.app()));
  auto first = t.app().spawn(lib::switch_concurrency_mode(t.app(), true), "first");
  std::this_thread::sleep_for(50ms);
  auto second = t.app().spawn(lib::switch_concurrency_mode(t.app(), false), "second");
  std::this_thread::sleep_for(50ms);
  auto third = t.app().spawn(lib::switch_concurrency_mode(t.app(), true), "third");
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(t.events().empty()) << "none runs while another holds the turn";
  held.release();
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!(first.is_finished() && second.is_finished() && third.is_finished()) &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(modes_announced(t), (std::vector<std::string>{"full", "idle", "full"}));
  EXPECT_TRUE(t.state().concurrency_full.get());
  EXPECT_EQ(config::load_config(t.app().folders()).concurrencyMode, "full");
}

}  // namespace
