/*
 * Runs the node-level commands (stop, unload, logout, retry of the registration) against an app
 * whose outbound messages land on a wire and whose engines are fixture processes or bare
 * instances. A test plants state such as the node id, task counters and credentials, runs one
 * command to its end, then compares the frames sent, the events, the logs, the registry and the
 * process ids. The node id decides much of the path: with one, a stop drains, reports the unloaded
 * models and deregisters; without one it sends nothing and does not wait. Several tests loop over
 * cases on one shared fixture, so state changed by one round has to be put back before the next.
 */
#include "lib/node_commands.h"

#include <signal.h>

#include <gtest/gtest.h>

#include "engine/engine.h"
#include "node/wire.h"
#include "state/app.h"
#include "task/task.h"
#include "support/child_process.h"
#include "support/loopback_server.h"

namespace {

using namespace std::chrono_literals;
using testing_support::LogCapture;
using testing_support::TestApp;
using testing_support::Wire;

// Flattens frames to short lines so that order and content compare at once: a status frame becomes
// "model_status alpha", a frame without a model keeps its bare type, such as "heartbeat".
std::vector<std::string> types_of(const std::vector<nlohmann::ordered_json>& frames) {
  std::vector<std::string> out;
  for (const auto& f : frames) out.push_back(f["type"].get<std::string>() + (f.contains("model") ? " " + f["model"].get<std::string>() : ""));
  return out;
}

// Signal 0 delivers nothing and just tests whether the pid exists. A child that has exited but was
// not waited for still exists, so this turns true after the command has reaped its engine as well
// as ended it.
bool process_gone(pid_t pid) { return ::kill(pid, 0) != 0; }

// A logged-in node with engines: real fixture engine processes, or stand-in
// instances without a process; the outbound messages go to a wire.
class NodeCommands : public ::testing::Test {
 protected:
  // The waits are shortened before a command can run; the time limits asserted below count on that
  // scale.
  NodeCommands() {
    testing_support::use_short_waits();
    t.state().jwt.set("j");
    t.state().node_token.set("n");
  }

  // The returned pointer is the registered object itself, not a copy, so a test can change its
  // task counter or look at its gate after the command has dropped it from the registry. The
  // default port is picked anew at each call.
  engine::InstancePtr add_instance(const std::string& model, engine::EngineKind kind = engine::EngineKind::llama,
                                   std::uint16_t port = testing_support::free_port()) {
    auto built = engine::build_instance(t.app(), model, kind, port, {{model + ".gguf", "main"}}, 2, 2, 40.0, 0.3,
                                        20.0, 10.0);
    EXPECT_TRUE(built.has_value());
    engine::register_instance(t.app(), *built);
    return *built;
  }

  // The instance with an engine child of its own on its port; its pid.
  pid_t add_running(const std::string& model, engine::EngineKind kind = engine::EngineKind::llama) {
    auto instance = add_instance(model, kind);
    engine::LaunchSpec spec;
    spec.exe = testing_support::fixture_program("engine-fixture").string();
    spec.port = instance->port;
    spec.args = {"--port", std::to_string(instance->port)};
    spec.log_path = t.app().folders().roaming / "logs" / (model + ".log");
    spec.health_path = "/health";
    // The lambda captures by reference and is a temporary. That holds because run blocks until the
    // coroutine has finished, before the full expression ends and the closure goes away.
    return t.run([&]() -> core::Task<pid_t> {
      // The process slot stays locked from here to the end of the coroutine, so the child is
      // started and its pid read under one lock, and the lock is free again when a command wants
      // to stop the engine.
      auto slot = co_await instance->process->lock();
      auto started = co_await engine::start_engine_process(t.app(), slot, spec);
      EXPECT_TRUE(started.has_value());
      co_return slot->child ? slot->child->pid() : -1;
    }());
  }

  // Success becomes the empty text, which lets the tests compare outcome and message in one step.
  std::string error_of(core::Result<void> r) { return r ? std::string() : r.error().text; }
  std::string stop() { return error_of(t.run(lib::stop_node(t.app()))); }
  std::string unload(const std::string& model) { return error_of(t.run(lib::unload_model(t.app(), model))); }

  std::vector<std::string> event_lines() const {
    std::vector<std::string> out;
    for (const auto& e : t.events()) out.push_back(e.name + " " + e.payload.dump());
    return out;
  }

  // Declared before the log capture, so the app is built first and destroyed last.
  TestApp t{4};
  LogCapture logs;
};

TEST_F(NodeCommands, StopWithNothingLoadedNorRegisteredOnlyTakesTheNodeOffline) {
  Wire wire{t};
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(stop(), "");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 200ms);  // no settling pause
  EXPECT_TRUE(logs.contains("停止共享: models=[]"));
  EXPECT_TRUE(wire.take().empty());
  // The two ends of the event list are pinned: the connection goes down first and the stopped
  // status closes the sequence. What comes between is left open.
  EXPECT_EQ(event_lines().front(), R"(ws-status-changed {"status":"disconnected"})");
  EXPECT_EQ(event_lines().back(), R"(llama-status-changed {"status":"stopped"})");
  EXPECT_TRUE(t.state().user_stopped.get());
}

TEST_F(NodeCommands, StopOfARegisteredNodeDrainsThenUnloadsEveryEngineThenDeregisters) {
  Wire wire{t};
  const pid_t first = add_running("alpha");
  const pid_t second = add_running("beta", engine::EngineKind::audiocpp);
  // The node id is what counts as being registered; without it the same stop would send no frames
  // at all.
  t.state().node_id.set(9);

  EXPECT_EQ(stop(), "");
  EXPECT_TRUE(logs.contains(R"(停止共享: models=["alpha", "beta"])"));
  const auto sent = wire.take_parsed();
  // The order matters to the platform side: the draining heartbeat precedes the unloads, and the
  // deregistration comes after the last engine is reported gone.
  EXPECT_EQ(types_of(sent), (std::vector<std::string>{"heartbeat", "model_status alpha", "model_status beta",
                                                      "deregister"}));
  EXPECT_EQ(sent[0]["draining"], true);
  EXPECT_EQ(sent[1]["status"], "unloaded");
  EXPECT_TRUE(process_gone(first));
  EXPECT_TRUE(process_gone(second));
  EXPECT_TRUE(engine::list_instances(t.app()).empty());
  EXPECT_FALSE(t.state().node_id.get());
  EXPECT_EQ(event_lines().back(), R"(llama-status-changed {"status":"stopped"})");
}

TEST_F(NodeCommands, StopWaitsForTasksInFlightOverAllModelsWithinTheDrainLimit) {
  // Inference limit 5 s: the drain limit is (5 + 25) s, the settling pause 1 s; both scaled by 0.02.
  const struct {
    const char* name;
    std::optional<std::chrono::milliseconds> task_ends_after;
    std::chrono::milliseconds at_least;
    std::chrono::milliseconds below;
  } cases[] = {
      {"a task ends after 200 ms", 200ms, 200ms + 20ms, 580ms},
      {"a stuck task: the limit, then the engines stop anyway", std::nullopt, 600ms + 20ms, 2500ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Wire wire{t};
    const pid_t pid = add_running("alpha");
    t.state().node_id.set(9);
    // A stop sets this flag, so the round before has left it true.
    t.state().user_stopped.set(false);
    t.state().inference_total_sec.set(5);
    t.state().active_tasks.set(1);
    std::thread ender;
    if (c.task_ends_after) {
      // The delay is copied into the closure because it belongs to the optional of the case; the
      // app is reached by reference and outlives the thread, which is joined below.
      ender = std::thread([&, delay = *c.task_ends_after] {
        std::this_thread::sleep_for(delay);
        t.state().active_tasks.set(0);
      });
    }
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(stop(), "");
    const auto took = std::chrono::steady_clock::now() - started;
    // Joined before the round ends: destroying a joinable thread terminates the program, and a
    // late reset would disturb the next round's counter.
    if (ender.joinable()) ender.join();
    EXPECT_GE(took, c.at_least);
    EXPECT_LT(took, c.below);
    EXPECT_TRUE(process_gone(pid));
    EXPECT_EQ(types_of(wire.take_parsed()), (std::vector<std::string>{"heartbeat", "model_status alpha", "deregister"}));
  }
}

TEST_F(NodeCommands, StopOfAnUnregisteredNodeNeitherClosesGatesNorWaits) {
  Wire wire{t};
  const pid_t pid = add_running("alpha");
  // Held here so that the gate can still be examined once the registry has let the instance go.
  auto instance = engine::get_instance(t.app(), "alpha");
  t.state().active_tasks.set(3);  // not waited for without a node id
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(stop(), "");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 500ms);
  // Shut by leaving the registry, not closed for a drain before.
  EXPECT_TRUE(instance->gate->is_shut_down());
  EXPECT_TRUE(process_gone(pid));
  EXPECT_TRUE(wire.take().empty());
}

TEST_F(NodeCommands, AForeignProgramOnAnEnginePortEndsTheStopAndKeepsTheNodeOnline) {
  Wire wire{t};
  // The listener lives in the test process, so the port's owner is this very pid, and it still
  // counts as foreign because it is not an engine of the app.
  testing_support::LoopbackServer foreign{[](const std::string&) { return testing_support::LoopbackServer::reply(200, ""); }};
  // No engine of its own is started for alpha; its port is simply the one the listener occupies.
  auto held = add_instance("alpha", engine::EngineKind::llama, foreign.port());
  const pid_t other = add_running("beta");
  t.state().node_id.set(9);

  const auto error = stop();
  // A search backwards from position 0 can match at the start alone, so this is a prefix test. The
  // remainder of the message after the pid is left unchecked.
  EXPECT_EQ(error.rfind("引擎停止失败: 端口 " + std::to_string(foreign.port()) + " 被非Velmorastic进程占用（PID " +
                            std::to_string(::getpid()) + "，",
                        0),
            0u)
      << error;
  // alpha stays registered; beta was never reached and still runs; both keep their gates closed.
  EXPECT_EQ(engine::get_instance(t.app(), "alpha"), held);
  ASSERT_NE(engine::get_instance(t.app(), "beta"), nullptr);
  EXPECT_FALSE(process_gone(other));
  EXPECT_TRUE(held->gate->is_closed());
  EXPECT_TRUE(engine::get_instance(t.app(), "beta")->gate->is_closed());
  EXPECT_EQ(t.state().node_id.get(), std::optional<std::int64_t>(9));
  EXPECT_FALSE(t.state().user_stopped.get());
  // The drain had begun and alpha was already reported when its port turned out to be taken;
  // nothing follows for beta and no deregistration goes out.
  EXPECT_EQ(types_of(wire.take_parsed()), (std::vector<std::string>{"heartbeat", "model_status alpha"}));
  EXPECT_FALSE(logs.contains("DEREGISTER sent"));
}

TEST_F(NodeCommands, UnloadOfAModelThatIsNotLoadedChangesNothing) {
  Wire wire{t};
  add_instance("alpha");
  t.state().node_id.set(9);
  // A prefix of a loaded name must not match, and the refusal comes before the log line, the
  // events and the frames.
  EXPECT_EQ(unload("alp"), "模型未加载");
  EXPECT_TRUE(t.events().empty());
  EXPECT_TRUE(wire.take().empty());
  EXPECT_FALSE(logs.contains("卸载模型"));
  EXPECT_NE(engine::get_instance(t.app(), "alpha"), nullptr);
}

TEST_F(NodeCommands, UnloadOfOneOfTwoModelsWaitsForItsOwnTasksAndKeepsTheNodeOnline) {
  Wire wire{t};
  const pid_t unloaded = add_running("alpha");
  const pid_t kept = add_running("beta");
  auto instance = engine::get_instance(t.app(), "alpha");
  t.state().node_id.set(9);
  // This counter stays at 5 throughout, so an unload that looked at it would run into the drain
  // limit, 145 s * 0.02 = 2.9 s, and break the upper bound below.
  t.state().active_tasks.set(5);  // beta's tasks: not the unload's business
  instance->active_tasks = 1;
  std::thread ender([&] {
    std::this_thread::sleep_for(150ms);
    instance->active_tasks = 0;
  });
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(unload("alpha"), "");
  const auto took = std::chrono::steady_clock::now() - started;
  ender.join();
  EXPECT_GE(took, 150ms);
  EXPECT_LT(took, 2500ms);  // the drain limit (145 s scaled) was not reached

  EXPECT_TRUE(logs.contains("卸载模型: alpha engine=llama_cpp"));
  EXPECT_TRUE(process_gone(unloaded));
  EXPECT_FALSE(process_gone(kept));
  EXPECT_EQ(engine::get_instance(t.app(), "alpha"), nullptr);
  // Reported before the drain, which announces draining.
  const auto sent = wire.take_parsed();
  EXPECT_EQ(types_of(sent), (std::vector<std::string>{"model_status alpha", "heartbeat"}));
  EXPECT_EQ(sent[0]["status"], "unloaded");
  EXPECT_EQ(sent[1]["draining"], true);
  EXPECT_EQ(event_lines(), (std::vector<std::string>{
                               R"(llama-status-changed {"status":"ready"})",
                               R"(model-status-changed {"reload":true})",
                               R"(model-status-changed {"model":"alpha","status":"unloaded"})",
                           }));
  // The current model moves on to the one that remains, in line with the "ready" status among the
  // events.
  EXPECT_EQ(t.state().loaded_model.get(), std::optional<std::string>("beta"));
  EXPECT_EQ(t.state().node_id.get(), std::optional<std::int64_t>(9));
  EXPECT_FALSE(logs.contains("注册表已空，执行节点级下线"));
}

TEST_F(NodeCommands, UnloadOfTheLastModelTakesTheNodeOffline) {
  Wire wire{t};
  add_instance("speech", engine::EngineKind::audiocpp);
  t.state().node_id.set(9);
  EXPECT_EQ(unload("speech"), "");
  EXPECT_TRUE(logs.contains("卸载模型: speech engine=audio_cpp"));
  EXPECT_TRUE(logs.contains("注册表已空，执行节点级下线"));
  // One heartbeat is expected although the unload is followed by the whole node going offline: the
  // drain is announced once.
  EXPECT_EQ(types_of(wire.take_parsed()), (std::vector<std::string>{"model_status speech", "heartbeat", "deregister"}));
  const auto events = event_lines();
  const auto unloaded = std::find(events.begin(), events.end(), R"(model-status-changed {"model":"speech","status":"unloaded"})");
  const auto offline = std::find(events.begin(), events.end(), R"(node-id-changed {"node_id":null})");
  ASSERT_NE(unloaded, events.end());
  // Iterators into the same list compare by position, so the model is reported unloaded before the
  // node id is withdrawn.
  EXPECT_LT(unloaded, offline);
  EXPECT_TRUE(t.state().user_stopped.get());
  EXPECT_FALSE(t.state().node_id.get());
}

// A node that keeps serving after its account left earns for that account.
TEST_F(NodeCommands, LogoutTakesARegisteredNodeOffFirstAndClearsTheCredentialsWhateverTheStop) {
  const struct {
    const char* name;
    bool registered;
    bool foreign_port;  // the stop fails
    // Expected frames. The failing stop still ends in a deregistration, since logout goes on with
    // leaving the platform even when an engine could not be stopped.
    std::vector<std::string> sent;
    bool engine_left;
  } cases[] = {
      {"registered", true, false, {"heartbeat", "model_status alpha", "deregister"}, false},
      {"registered, stop fails", true, true, {"heartbeat", "model_status alpha", "deregister"}, true},
      // Its engines go with it all the same: nothing stays loaded for an account that left.
      {"not registered", false, false, {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing_support::LoopbackServer foreign{[](const std::string&) { return testing_support::LoopbackServer::reply(200, ""); }};
    auto instance = c.foreign_port ? add_instance("alpha", engine::EngineKind::llama, foreign.port()) : add_instance("alpha");
    // The logout of the round before cleared the credentials, so they are planted again.
    t.state().jwt.set("j");
    t.state().node_token.set("n");
    t.state().refresh_token.set("r");
    t.state().node_id.set(c.registered ? std::optional<std::int64_t>(7) : std::nullopt);
    // A capture per case keeps the failure line of one round from satisfying the check of another.
    LogCapture case_logs;
    task::send_task_failure(t.app(), "i-2", "x");  // no connection: held for a reconnect
    // Created after the failure was queued: if logout did not drop held results, the new
    // connection would be the place where it shows up.
    Wire after{t};

    EXPECT_TRUE(t.run(lib::logout(t.app())).has_value());
    EXPECT_FALSE(t.state().jwt.get());
    EXPECT_FALSE(t.state().node_token.get());
    EXPECT_FALSE(t.state().refresh_token.get());
    EXPECT_EQ(types_of(after.take_parsed()), c.sent) << "nor the held result of the account that left";
    EXPECT_EQ(engine::get_instance(t.app(), "alpha") != nullptr, c.engine_left);
    EXPECT_EQ(case_logs.contains("退出登录前停止共享失败，仍退出登录"), c.foreign_port);
    // The case with the failed stop leaves alpha registered; it is removed so that the next round
    // can register the name afresh.
    engine::remove_instance(t.app(), "alpha");
  }
}

TEST_F(NodeCommands, RetryRegisterSendsRegisterOnlyOverALiveConnectionNotStoppedByTheUser) {
  add_instance("speech", engine::EngineKind::audiocpp);  // no llama: nothing to probe
  const struct {
    bool user_stopped;
    state::WsStatus status;
    const char* error;
  } cases[] = {
      {false, state::WsStatus::connected, ""},
      {false, state::WsStatus::connecting, "连接已断开，平台会自动重连并重新注册，请稍候"},
      {false, state::WsStatus::disconnected, "连接已断开，平台会自动重连并重新注册，请稍候"},
      {true, state::WsStatus::connected, "连接已断开，平台会自动重连并重新注册，请稍候"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(state::to_text(c.status)) + (c.user_stopped ? " stopped" : ""));
    Wire wire{t};
    // State is set after the wire is made, so the values of the row are the ones the command
    // meets.
    t.state().user_stopped.set(c.user_stopped);
    t.state().ws_status.set(c.status);
    EXPECT_EQ(error_of(t.run(lib::retry_register(t.app()))), c.error);
    const auto sent = wire.take_parsed();
    // The first character tells the cases apart: it is the terminator when the expected error is
    // empty, meaning success.
    if (*c.error) {
      EXPECT_TRUE(sent.empty());
    } else {
      ASSERT_EQ(sent.size(), 1u);
      EXPECT_EQ(sent[0]["type"], "register");
    }
  }
}

}  // namespace
