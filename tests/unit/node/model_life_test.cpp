/*
 * Covers the rules that tie loaded models to the node's registration and keep operations on one
 * model apart. apply_node_rule weighs the token, the logout flag and the registered instances, and
 * takes a registered node offline, with a deregister message, as soon as one condition fails.
 * is_current tells whether an instance is still the live one for its model. take_model_turn hands
 * out turns per model name, each held while the returned object lives.
 */
#include "node/model_life.h"

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "engine/engine.h"
#include "node/wire.h"
#include "state/app.h"
#include "support/test_support.h"

namespace {

using namespace std::chrono_literals;
using testing_support::TestApp;
using testing_support::Wire;

// Registering the instance is what makes its model count as loaded for the node rule.
engine::InstancePtr life_llama(TestApp& t, const std::string& model, std::uint16_t port) {
  auto built = engine::build_instance(t.app(), model, engine::EngineKind::llama, port, {{model + ".gguf", "main"}}, 2,
                                      2, 40.0, 0.3, 20.0, 10.0);
  EXPECT_TRUE(built.has_value());
  engine::register_instance(t.app(), *built);
  return *built;
}

// The rule's cases where the node is registered: it stays exactly while a
// model is loaded and someone is logged in (no logout on its way).
TEST(NodeRule, ARegisteredNodeStaysOnlyWhileAModelIsLoadedAndSomeoneLoggedIn) {
  struct Case {
    const char* name;
    bool loaded;
    bool token;
    bool logging_out;
    node::NodeChange expected;
  };
  const Case cases[] = {
      {"loaded and logged in", true, true, false, node::NodeChange::none},
      {"nothing loaded", false, true, false, node::NodeChange::went_offline},
      {"logged out", true, false, false, node::NodeChange::went_offline},
      {"a logout on its way", true, true, true, node::NodeChange::went_offline},
  };
  for (const auto& c : cases) {
    // Each row gets its own app, because going offline clears the node id and would spoil the next
    // row.
    TestApp t;
    Wire wire{t};
    t.state().node_id.set(42);
    if (c.token) t.state().node_token.set("node-token");
    t.state().logging_out.store(c.logging_out);
    if (c.loaded) life_llama(t, "m", 8090);
    EXPECT_EQ(node::apply_node_rule(t.app()), c.expected) << c.name;
    const bool offline = c.expected == node::NodeChange::went_offline;
    EXPECT_EQ(t.state().node_id.get().has_value(), !offline) << c.name;
    std::vector<std::string> types;
    for (const auto& m : wire.take_parsed()) types.push_back(m["type"]);
    EXPECT_EQ(types, offline ? std::vector<std::string>{"deregister"} : std::vector<std::string>{}) << c.name;
  }
}

// Being logged in is not enough to bring the node up: with nothing loaded, no connection task is
// started.
TEST(NodeRule, AnUnregisteredNodeWithNothingLoadedStaysDown) {
  TestApp t;
  t.state().node_token.set("node-token");
  EXPECT_EQ(node::apply_node_rule(t.app()), node::NodeChange::none);
  EXPECT_FALSE(t.state().ws_task.get().valid());
}

TEST(ModelLife, AnInstanceRemovedOrReplacedIsNoLongerCurrent) {
  TestApp t;
  auto first = life_llama(t, "m", 8090);
  EXPECT_TRUE(node::is_current(t.app(), first));
  // Registering under the same model name replaces the first instance, even though the port
  // differs.
  auto second = life_llama(t, "m", 8091);
  EXPECT_FALSE(node::is_current(t.app(), first));
  EXPECT_TRUE(node::is_current(t.app(), second));
  // The flag counts at once: the instance is still registered here but is already no longer
  // current.
  second->taken_down.store(true);
  EXPECT_FALSE(node::is_current(t.app(), second));
  engine::remove_registered_instance(t.app(), second);
  EXPECT_FALSE(node::is_current(t.app(), second));
}

// Holds the model's turn for `hold`, noting when it got it and let it go.
core::Task<void> take_and_hold(state::App& app, std::string model, std::chrono::milliseconds hold,
                               std::atomic<int>& inside, std::atomic<int>& most) {
  auto turn = co_await state::take_model_turn(app, std::move(model));
  const int now = ++inside;
  int seen = most.load();
  // Raises the recorded maximum without a lock. A failed exchange reloads seen, so the loop ends
  // once another task has stored a value at least as high.
  while (now > seen && !most.compare_exchange_weak(seen, now)) {
  }
  co_await core::sleep_for(hold);
  // Must run before turn is destroyed at the end of the coroutine. Otherwise the next holder could
  // enter first and be counted as a second one inside.
  --inside;
}

TEST(ModelLife, OperationsOnOneModelTakeTurnsAndOtherModelsGoBeside) {
  TestApp t;
  std::atomic<int> same_inside{0};
  std::atomic<int> same_most{0};
  std::vector<core::TaskHandle> tasks;
  for (int i = 0; i < 3; ++i) {
    tasks.push_back(t.runtime().spawn(take_and_hold(t.app(), "m", 30ms, same_inside, same_most)));
  }
  std::atomic<int> other_inside{0};
  std::atomic<int> other_most{0};
  // Both models share one counter, so a maximum of 2 shows that their 60 ms holds overlapped. If
  // all models shared one turn, it would stay at 1.
  tasks.push_back(t.runtime().spawn(take_and_hold(t.app(), "a", 60ms, other_inside, other_most)));
  tasks.push_back(t.runtime().spawn(take_and_hold(t.app(), "b", 60ms, other_inside, other_most)));
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  for (const auto& task : tasks) {
    while (!task.is_finished() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(2ms);
    ASSERT_TRUE(task.is_finished());
  }
  EXPECT_EQ(same_most.load(), 1) << "one operation of a model at a time";
  EXPECT_EQ(other_most.load(), 2) << "two models side by side";
}

}  // namespace
