/*
 * Covers taking the node offline and waiting for an instance to drain. set_node_offline marks the
 * node as stopped by the user, deregisters it if it has a node id, aborts the connection and
 * recovery tasks, announces the new state and starts a deferred engine upgrade, while registered
 * engines stay in place. offline_if_registry_empty does the same once the last instance is gone.
 * drain_instance announces draining with a heartbeat, then polls the instance's own task count
 * until it is 0 or drain_limit has passed.
 */
#include "node/offline.h"

#include <algorithm>

#include <gtest/gtest.h>

#include "engine/engine.h"
#include "node/wire.h"
#include "support/child_process.h"
#include "state/app.h"

namespace {

using namespace std::chrono_literals;
using testing_support::LogCapture;
using testing_support::TestApp;
using testing_support::Wire;

engine::InstancePtr add_llama(TestApp& t, const std::string& model, std::uint16_t port) {
  auto built = engine::build_instance(t.app(), model, engine::EngineKind::llama, port, {{model + ".gguf", "main"}}, 2,
                                      2, 40.0, 0.3, 20.0, 10.0);
  EXPECT_TRUE(built.has_value());
  engine::register_instance(t.app(), *built);
  return *built;
}

// A background task that only waits, standing in for the client loop or the recovery.
core::TaskHandle idle_task(TestApp& t) {
  // An hour is far longer than the tests wait, so such a task can finish in time only by being
  // aborted.
  auto wait = []() -> core::Task<void> { co_await core::sleep_for(1h); };
  return t.app().spawn(wait(), "idle");
}

// Name and payload are joined so that one comparison covers the content and the order of the
// events.
std::vector<std::string> event_lines(const TestApp& t) {
  std::vector<std::string> out;
  for (const auto& e : t.events()) out.push_back(e.name + " " + e.payload.dump());
  return out;
}

// The first stopped comes from republishing the registry, which is empty here, and the second is
// the closing announcement. With an engine registered the first one reads ready and the other
// lines stay the same.
const std::vector<std::string> offline_events_without_llama = {
    R"(ws-status-changed {"status":"disconnected"})",
    R"(node-id-changed {"node_id":null})",
    R"(llama-status-changed {"status":"stopped"})",
    R"(model-status-changed {"reload":true})",
    R"(llama-status-changed {"status":"stopped"})",
};

TEST(NodeOffline, WithoutRegistrationSendsNothingButStillAnnouncesEveryStepEachTime) {
  TestApp t;
  Wire wire{t};
  LogCapture logs;
  node::set_node_offline(t.app());
  EXPECT_EQ(event_lines(t), offline_events_without_llama);
  EXPECT_TRUE(t.state().user_stopped.get());
  EXPECT_FALSE(t.state().ws_sender.get());
  EXPECT_EQ(t.state().ws_status.get(), state::WsStatus::disconnected);

  node::set_node_offline(t.app());  // a second time: the same announcements again
  std::vector<std::string> twice = offline_events_without_llama;
  twice.insert(twice.end(), offline_events_without_llama.begin(), offline_events_without_llama.end());
  EXPECT_EQ(event_lines(t), twice);
  EXPECT_TRUE(wire.take().empty());
  EXPECT_FALSE(logs.contains("DEREGISTER sent"));
  EXPECT_FALSE(logs.contains("recovery loop aborted by node offline"));
}

TEST(NodeOffline, DeregistersDropsTheConnectionAndTheRecoveryButLeavesTheEngines) {
  TestApp t;
  Wire wire{t};
  LogCapture logs;
  auto instance = add_llama(t, "qwen", 18080);
  t.state().node_id.set(42);
  // The test keeps its own handles, because going offline clears those in the state and both tasks
  // must still be seen to end.
  auto loop = idle_task(t);
  auto recovery = idle_task(t);
  t.state().ws_task.set(loop);
  t.state().recovery_task.set(recovery);

  node::set_node_offline(t.app());

  const auto sent = wire.take();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0], R"({"nodeId":42,"reason":"客户端正常退出","type":"deregister"})");
  EXPECT_TRUE(logs.contains("DEREGISTER sent"));
  EXPECT_TRUE(logs.contains("recovery loop aborted by node offline"));
  // The aborted tasks need not have ended when the call returns, so their end is polled for.
  EXPECT_TRUE(testing_support::wait_until([&] { return loop.is_finished() && recovery.is_finished(); }, 2s));
  EXPECT_FALSE(t.state().ws_task.get().valid());
  EXPECT_FALSE(t.state().recovery_task.get().valid());
  EXPECT_FALSE(t.state().node_id.get());
  EXPECT_TRUE(t.state().user_stopped.get());

  // The engine stays; the republish names it, the page still ends on stopped.
  EXPECT_EQ(engine::get_instance(t.app(), "qwen"), instance);
  EXPECT_EQ(t.state().loaded_model.get(), std::optional<std::string>("qwen"));
  EXPECT_EQ(t.state().llama_status.get(), state::LlamaStatus::stopped());
  EXPECT_EQ(event_lines(t), (std::vector<std::string>{
                                R"(ws-status-changed {"status":"disconnected"})",
                                R"(node-id-changed {"node_id":null})",
                                R"(llama-status-changed {"status":"ready"})",
                                R"(model-status-changed {"reload":true})",
                                R"(llama-status-changed {"status":"stopped"})",
                            }));
}

TEST(NodeOffline, ADeferredEngineUpgradeStartsOnceForOneDeferral) {
  TestApp t;
  LogCapture logs;
  // A user-chosen engine folder makes the update check say so first thing.
  t.state().config.with([&](config::Config& c) { c.engineDir = (t.home().path() / "engines").string(); });
  const std::string check_started = "引擎目录为用户自选，跳过 llama 自动升级";
  auto checks = [&] {
    int n = 0;
    for (const auto& line : logs.lines()) n += line == check_started;
    return n;
  };

  node::set_node_offline(t.app());
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(checks(), 0);  // nothing was deferred

  // The first call uses up the flag and the second finds nothing deferred, so two calls start one
  // check.
  t.state().engine_upgrade_deferred = true;
  node::set_node_offline(t.app());
  node::set_node_offline(t.app());
  EXPECT_TRUE(testing_support::wait_until([&] { return checks() == 1; }, 2s));
  // Leaves time for an unwanted second check to reach the log before the count is taken again.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(checks(), 1);
  EXPECT_FALSE(t.state().engine_upgrade_deferred.load());
}

TEST(OfflineIfRegistryEmpty, ActsOnlyOnceTheLastInstanceHasGone) {
  TestApp t;
  Wire wire{t};
  LogCapture logs;
  add_llama(t, "qwen", 18080);
  t.state().node_id.set(7);

  // qwen is still registered, so this call must change nothing: no log line, no event, and the
  // node id stays 7.
  node::offline_if_registry_empty(t.app());
  EXPECT_FALSE(logs.contains("注册表已空，执行节点级下线"));
  EXPECT_TRUE(t.events().empty());
  EXPECT_EQ(t.state().node_id.get(), std::optional<std::int64_t>(7));

  engine::remove_instance(t.app(), "qwen");
  node::offline_if_registry_empty(t.app());
  EXPECT_FALSE(t.state().node_id.get());
  const auto lines = logs.lines();
  const auto empty_line = std::find(lines.begin(), lines.end(), "注册表已空，执行节点级下线");
  const auto deregister_line = std::find(lines.begin(), lines.end(), "DEREGISTER sent");
  ASSERT_NE(empty_line, lines.end());
  // Both iterators point into the same copy of the log, so comparing them compares the order of
  // the two lines.
  EXPECT_LT(empty_line, deregister_line);
  const auto sent = wire.take_parsed();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["type"], "deregister");
}

// The limit is the platform's seconds plus 25, scaled by 0.02: 60 gives 85 s and so 1700 ms, and 0
// gives 25 s and so 500 ms. Without a platform value 145 s applies, which gives 2900 ms. The
// expected result for the largest input equals 1,000,000,000 s plus 25, scaled; adding 25 directly
// to UINT64_MAX would wrap around to 24 s.
TEST(DrainLimit, IsThePlatformLimitPlus25SecondsOr145Scaled) {
  testing_support::use_short_waits();  // factor 0.02
  TestApp t;
  const struct {
    std::optional<std::uint64_t> inference_total_sec;
    std::chrono::milliseconds want;
  } cases[] = {
      {std::nullopt, 2900ms},
      {60, 1700ms},
      {0, 500ms},
      {UINT64_MAX, std::chrono::milliseconds(20'000'000'500)},  // no overflow into a short wait
  };
  for (const auto& c : cases) {
    t.state().inference_total_sec.set(c.inference_total_sec);
    EXPECT_EQ(node::drain_limit(t.app()), c.want);
  }
}

TEST(DrainInstance, AnnouncesDrainingThenWaitsForTheInstancesOwnTasksOnly) {
  testing_support::use_short_waits();  // 500 ms polls become 10 ms
  TestApp t{3};
  auto instance = add_llama(t, "qwen", 18080);
  t.state().node_id.set(7);
  // (5 + 25) s times 0.02 is 600 ms, the least time the stuck row has to take.
  t.state().inference_total_sec.set(5);  // limit 600 ms scaled
  t.state().active_tasks.set(4);         // other models' tasks are not waited for

  // Each row puts bounds on the time taken. The middle one must end before 550 ms, which shows
  // that the wait ended with the task and not at the 600 ms limit.
  const struct {
    const char* name;
    std::uint32_t in_flight;
    std::optional<std::chrono::milliseconds> ends_after;
    std::chrono::milliseconds at_least;
    std::chrono::milliseconds below;
  } cases[] = {
      {"idle: at once", 0, std::nullopt, 0ms, 300ms},
      {"a task ends after 150 ms", 1, 150ms, 150ms, 550ms},
      {"a stuck task: the limit", 2, std::nullopt, 600ms, 2000ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new Wire for each row lets the check below expect exactly one heartbeat, however many
    // polls the wait took.
    Wire wire{t};
    // The closed gate is what makes the heartbeat say draining, so it is closed before the drain
    // starts.
    instance->gate->close();
    instance->active_tasks = c.in_flight;
    std::thread ender;
    if (c.ends_after) {
      ender = std::thread([&, delay = *c.ends_after] {
        std::this_thread::sleep_for(delay);
        instance->active_tasks = 0;
      });
    }
    const auto started = std::chrono::steady_clock::now();
    t.run(node::drain_instance(t.app(), instance));
    const auto took = std::chrono::steady_clock::now() - started;
    // Destroying a std::thread that is still joinable terminates the program, so it is joined
    // before the row ends.
    if (ender.joinable()) ender.join();
    EXPECT_GE(took, c.at_least);
    EXPECT_LT(took, c.below);
    const auto sent = wire.take_parsed();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]["type"], "heartbeat");
    EXPECT_EQ(sent[0]["draining"], true);
  }
}

}  // namespace
