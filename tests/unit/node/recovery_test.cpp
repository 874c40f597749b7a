/*
 * Exercises how an evicted node repairs its engines and registers again, and how eviction and
 * probe notices are read from JSON. Recovery runs in the background while the test thread follows
 * it through log lines, page events and the recovery_task slot. A typical run adds an engine,
 * starts recovery with a code, waits until the register is logged, delivers an acknowledgement and
 * waits for the slot to empty. The eviction code, or that of the latest rejection, decides which
 * fake repair is asked for before the next register. Sent messages are read last, because reading
 * them disconnects the wire.
 */
#include "node/recovery.h"

#include <algorithm>
#include <mutex>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <spdlog/sinks/base_sink.h>

#include "core/log.h"

#include "engine/engine.h"
#include "node/notices.h"
#include "node/offline.h"
#include "node/wire.h"
#include "state/app.h"
#include "support/child_process.h"

namespace {

using namespace std::chrono_literals;
using testing_support::LogCapture;
using testing_support::TestApp;
using testing_support::wait_until;
using testing_support::Wire;

// Wrong types are treated like missing keys: a number, a null or an array never reaches the
// notice. An absent message becomes "unknown", while absent code and detail become empty. The last
// case has an array as its root, so a reader that assumed an object would trip over it.
TEST(EvictionNotice, FieldsThatAreNoStringsCountAsAbsent) {
  const struct {
    const char* text;
    const char* message;
    const char* code;
    const char* detail;
  } cases[] = {
      {R"({"type":"node_evicted"})", "unknown", "", ""},
      {R"({"code":7,"message":null,"detail":["x"]})", "unknown", "", ""},
      {R"({"code":"PROBE_FAILED","detail":"3 of 3 probes empty","message":"探测失败"})", "探测失败", "PROBE_FAILED",
       "3 of 3 probes empty"},
      {R"(["code","PROBE_FAILED"])", "unknown", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto notice = node::read_eviction_notice(nlohmann::json::parse(c.text));
    EXPECT_EQ(notice.message, c.message);
    EXPECT_EQ(notice.code, c.code);
    EXPECT_EQ(notice.detail, c.detail);
  }
}

// There is no truthiness here: the string "true" and the number 1 both read as not passed, so a
// malformed acknowledgement can't count as a success.
TEST(ProbeAckNotice, PassedIsTrueOnlyForAJsonTrue) {
  const struct {
    const char* text;
    const char* model;
    bool passed;
    const char* code;
  } cases[] = {
      {R"({"model":"m","passed":true,"code":"OK"})", "m", true, "OK"},
      {R"({"model":"m","passed":"true"})", "m", false, ""},
      {R"({"model":"m","passed":1})", "m", false, ""},
      {R"({"passed":false,"code":"PROBE_SLOW"})", "", false, "PROBE_SLOW"},
      {R"({"model":3,"passed":null})", "", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto ack = node::read_probe_ack(nlohmann::json::parse(c.text));
    EXPECT_EQ(ack.model, c.model);
    EXPECT_EQ(ack.passed, c.passed);
    EXPECT_EQ(ack.code, c.code);
  }
}

TEST(ProbeAckNotice, ReachesThePageWithItsFiveKeysAndChangesNothing) {
  TestApp t;
  Wire wire{t};
  LogCapture logs;
  node::handle_model_probe_ack(
      t.app(), nlohmann::json::parse(R"({"type":"model_probe_ack","model":"m1","passed":"true","message":"慢","detail":"d"})"));
  const auto events = t.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].name, "model-probe-ack");
  // The default nlohmann object sorts its keys, so the dump can be compared as text. The missing
  // code is filled in as an empty string, the string "true" becomes false, and the type key is
  // dropped.
  EXPECT_EQ(events[0].payload.dump(), R"({"code":"","detail":"d","message":"慢","model":"m1","passed":false})");
  EXPECT_TRUE(logs.contains("MODEL_PROBE_ACK: model=m1 passed=false code= detail=d"));
  EXPECT_TRUE(wire.take().empty());
  // A failed probe acknowledgement is news for the page only; it starts no recovery, unlike an
  // eviction.
  EXPECT_FALSE(t.state().recovery_task.get().valid());
}

// The engine repairs as lib would install them, recording what was asked.
struct FakeRepairs {
  // Guards calls, which the repair coroutines append to while the test thread may be reading.
  std::mutex mutex;
  std::vector<std::string> calls;
  // The three settings below are read when a repair runs, not when install() is called, so a test
  // may still change them between install() and the start of recovery.
  bool have_context = true;
  // The restart returns normally but leaves loaded_model empty. Its task carries no result, so the
  // cleared model is the sign of failure that recovery can see.
  bool restart_loses_model = false;
  std::optional<std::string> hard_restart_error;

  void note(std::string call) {
    std::lock_guard lock{mutex};
    calls.push_back(std::move(call));
  }
  std::vector<std::string> taken() {
    std::lock_guard lock{mutex};
    return calls;
  }

  // The callbacks keep a pointer to this object and a reference to the app, so the object must
  // neither move nor go away while a repair can still be called.
  void install(TestApp& t) {
    state::EngineRepairs repairs;
    auto& app = t.app();
    repairs.prepare_restart = [this, &app](bool full) -> core::Task<std::optional<state::EngineRepairs::Restart>> {
      note(full ? "prepare full" : "prepare idle");
      // An empty optional says that there is nothing to restart from; it is an answer, not an
      // error, and the restart callback is then never handed out.
      if (!have_context) co_return std::nullopt;
      state::EngineRepairs::Restart restart;
      restart.model = "qwen";
      // A coroutine lambda reads its captures through the closure, not from the coroutine frame,
      // so the Restart holding this closure must stay alive until the task it returned has
      // finished.
      restart.run = [this, &app](const state::ModelTurn&, state::EngineRepairs::Instance instance) -> core::Task<void> {
        note("restart " + instance->model_name);
        if (restart_loses_model) app.state().loaded_model.set(std::nullopt);
        co_return;
      };
      co_return restart;
    };
    repairs.hard_restart = [this](const state::ModelTurn&, state::EngineRepairs::Instance instance) -> core::Task<core::Result<void>> {
      note("hard " + instance->model_name);
      if (hard_restart_error) co_return core::Error{*hard_restart_error};
      co_return core::ok();
    };
    t.app().set_engine_repairs(std::move(repairs));
  }
};

class NodeRecovery : public ::testing::Test {
 protected:
  NodeRecovery() {
    testing_support::use_short_waits();  // ack wait 1.8 s, first pause 600 ms
    t.state().node_token.set("n");       // logged in: the node rule keeps a node with models up
  }

  engine::InstancePtr add(const std::string& model, engine::EngineKind kind) {
    auto built = engine::build_instance(t.app(), model, kind, testing_support::free_port(), {{model + ".bin", "main"}},
                                        1, 1, 10.0, 0.3, 5.0, 5.0);
    EXPECT_TRUE(built.has_value()) << (built ? "" : built.error().text);
    engine::register_instance(t.app(), *built);
    // Only a llama engine becomes the loaded model. Other kinds are registered without touching
    // loaded_model, which lets a test run both side by side.
    if (kind == engine::EngineKind::llama) t.state().loaded_model.set(model);
    return *built;
  }

  // Returns the payloads in the order they were emitted, as compact JSON with sorted keys, so that
  // tests can compare whole payloads with literals.
  std::vector<std::string> events_named(std::string_view name) {
    std::vector<std::string> out;
    for (const auto& e : t.events()) {
      if (e.name == name) out.push_back(e.payload.dump());
    }
    return out;
  }
  // Matches by substring, so a fragment ending in "code=" also counts lines where a code follows.
  // Put the attempt number in the fragment to tell attempts apart.
  std::size_t count_lines(const std::string& fragment) {
    const auto lines = logs.lines();
    return std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(fragment) != l.npos; });
  }
  // Answers the register of the attempt once its wait listens (the nth
  // such wait of the test).
  void answer(std::uint64_t attempt, bool success, std::string_view code, std::size_t nth = 1) {
    const auto sent = "recovery attempt " + std::to_string(attempt) + ": REGISTER sent, waiting ack";
    // The count must equal nth, not merely reach it. A second recovery logs attempt 1 again, so
    // its answer needs nth = 2; with 1 the wait would run out, since the count never drops. A
    // failed ASSERT leaves this helper only, and the test goes on.
    ASSERT_TRUE(wait_until([&] { return count_lines(sent) == nth; }, 10s)) << sent;
    node::notify_recovery_register_ack(t.app(), success, code);
  }
  // The slot is empty both after a recovery and before one, so this is meaningful only once a
  // recovery has been started.
  bool ended() {
    return wait_until([&] { return !t.state().recovery_task.get().valid(); }, 10s);
  }
  // Drains and disconnects the wire, so call it once, after the registers to be counted have gone
  // out.
  std::size_t registers_sent() {
    std::size_t n = 0;
    for (const auto& m : wire.take_parsed()) n += m["type"] == "register";
    return n;
  }

  // Must stay the first of these members: wire binds to it on construction, and members are
  // destroyed in reverse order, so the app outlives the wire's reference.
  TestApp t{3};
  Wire wire{t};
  LogCapture logs;
  FakeRepairs repairs;
};

TEST_F(NodeRecovery, AProbeEvictionRestartsTheEngineRegistersAndEndsOnAcceptance) {
  repairs.install(t);
  add("qwen", engine::EngineKind::llama);
  node::handle_node_evicted(t.app(), nlohmann::json::parse(R"({"code":"PROBE_FAILED","detail":"empty","message":"m"})"));
  // The second eviction arrives while the first recovery holds the slot. The page is still told of
  // it, but it neither starts another loop nor changes the code being repaired.
  node::handle_node_evicted(t.app(), nlohmann::json::parse(R"({"code":"PROBE_TIMEOUT"})"));
  answer(1, true, "");
  ASSERT_TRUE(ended());

  EXPECT_EQ(events_named("node-evicted"), (std::vector<std::string>{
                                              R"({"code":"PROBE_FAILED","detail":"empty","message":"m"})",
                                              R"({"code":"PROBE_TIMEOUT","detail":"","message":"unknown"})"}));
  EXPECT_EQ(events_named("recovery-progress"), std::vector<std::string>{R"({"attempt":1,"max":6})"});
  EXPECT_TRUE(events_named("recovery-failed").empty());
  EXPECT_EQ(events_named("recovery-register-acked"), std::vector<std::string>{R"({"code":"","success":true})"});
  // A failed probe asks for the restart with full = false, noted as "prepare idle", and restarts
  // the instance once, despite the two evictions.
  EXPECT_EQ(repairs.taken(), (std::vector<std::string>{"prepare idle", "restart qwen"}));
  EXPECT_EQ(count_lines("recovery already running, duplicate node_evicted ignored, code=PROBE_TIMEOUT"), 1u);
  EXPECT_EQ(count_lines("node recovery started, evictCode=PROBE_FAILED, maxAttempts=6"), 1u);
  EXPECT_EQ(count_lines("recovery succeeded at attempt 1"), 1u);
  EXPECT_EQ(registers_sent(), 1u);

  // The slot is free again: the next eviction starts at attempt 1.
  node::handle_node_evicted(t.app(), nlohmann::json::parse(R"({"code":"OTHER"})"));
  // Two lines in total: one from the finished recovery and one from the new one.
  EXPECT_TRUE(wait_until([&] { return count_lines("recovery attempt 1: REGISTER sent, waiting ack") == 2; }, 5s));
}

// Answers the register the moment its log line is written, before the
// recovery gets on: the quickest acknowledgement a platform could give.
class AckOnRegisterLine : public spdlog::sinks::base_sink<std::mutex> {
 public:
  explicit AckOnRegisterLine(state::App& app) : app_(app) {}

 protected:
  // base_sink holds its mutex during this call, and std::mutex is not recursive, so nothing called
  // from here may log through this sink on the same thread.
  void sink_it_(const spdlog::details::log_msg& msg) override {
    const std::string_view line(msg.payload.data(), msg.payload.size());
    if (line.find("REGISTER sent, waiting ack") != line.npos) node::notify_recovery_register_ack(app_, true, "");
  }
  void flush_() override {}

 private:
  state::App& app_;
};

TEST_F(NodeRecovery, AnAckThatComesAsTheRegisterGoesOutIsNotMissed) {
  add("qwen", engine::EngineKind::llama);
  auto sink = std::make_shared<AckOnRegisterLine>(t.app());
  core::add_log_sink(sink);
  node::start_node_recovery(t.app(), "");
  const bool done = ended();
  // Removed before the assertion, because a failed ASSERT returns at once and would leave a sink
  // registered that refers to an app about to be destroyed.
  core::remove_log_sink(sink);
  ASSERT_TRUE(done);
  EXPECT_EQ(count_lines("recovery succeeded at attempt 1"), 1u);
  EXPECT_EQ(count_lines("no ack in"), 0u);
}

TEST_F(NodeRecovery, AnAckWhileNoRecoveryRunsIsNotForwarded) {
  node::notify_recovery_register_ack(t.app(), true, "");
  EXPECT_TRUE(t.events().empty());
}

TEST_F(NodeRecovery, ARejectionSetsTheCodeTheNextAttemptRepairs) {
  repairs.install(t);
  add("qwen", engine::EngineKind::llama);
  node::start_node_recovery(t.app(), "ADMIN_FORCE_OFFLINE");
  answer(1, false, "PROBE_FAILED");  // the next attempt restarts instead of re-examining
  answer(2, false, "");              // counted as a rejection without code: no repair
  answer(3, true, "");
  ASSERT_TRUE(ended());
  // Each repair follows from the code before it: ADMIN_FORCE_OFFLINE gives the hard restart, the
  // PROBE_FAILED rejection gives prepare and restart, and the empty code adds nothing for attempt
  // 3.
  EXPECT_EQ(repairs.taken(), (std::vector<std::string>{"hard qwen", "prepare idle", "restart qwen"}));
  EXPECT_EQ(count_lines("recovery attempt 1 rejected: code=PROBE_FAILED"), 1u);
  EXPECT_EQ(count_lines("recovery attempt 2 rejected: code="), 1u);
  EXPECT_EQ(events_named("recovery-progress").size(), 3u);
  EXPECT_EQ(registers_sent(), 3u);
}

TEST_F(NodeRecovery, AFailedHardRestartTakesThatInstanceOutAndStillRegisters) {
  repairs.install(t);
  repairs.hard_restart_error = "端口被占用";
  t.state().node_id.set(7);
  add("qwen", engine::EngineKind::llama);
  // A second engine stays behind when qwen is taken out, so the node still has something to
  // register.
  add("tts", engine::EngineKind::audiocpp);
  node::start_node_recovery(t.app(), "ADMIN_FORCE_OFFLINE");
  answer(1, true, "");
  ASSERT_TRUE(ended());
  EXPECT_EQ(count_lines("admin force offline: llama hard restart failed, model=qwen, error=端口被占用"), 1u);
  EXPECT_FALSE(engine::get_instance(t.app(), "qwen"));
  EXPECT_TRUE(engine::get_instance(t.app(), "tts"));
  bool reported_error = false;
  bool registered = false;
  for (const auto& m : wire.take_parsed()) {
    // On a const object operator[] requires the key to exist. Testing the type first keeps model
    // and status from being looked up in messages of another type. Both flags are gathered in one
    // pass because the wire can be drained only once.
    reported_error |= m["type"] == "model_status" && m["model"] == "qwen" && m["status"] == "error";
    registered |= m["type"] == "register";
  }
  EXPECT_TRUE(reported_error);
  EXPECT_TRUE(registered);
  bool told = false;
  for (const auto& e : t.events()) {
    told |= e.name == "model-status-changed" && e.payload.dump().find("admin 重考硬重启失败: 端口被占用") != std::string::npos;
  }
  EXPECT_TRUE(told);
}

TEST_F(NodeRecovery, TheReexaminationResetsTaskStateEnginesBehindAClosedGate) {
  repairs.install(t);
  auto llama = add("qwen", engine::EngineKind::llama);
  auto speech = add("tts", engine::EngineKind::audiocpp);
  for (int i = 0; i < 2; ++i) engine::count_engine_failure(*speech, engine::system_health_clock().now_ms());
  for (int i = 0; i < 3; ++i) {
    engine::begin_breaker_restart(*speech, 0);
    engine::end_breaker_restart(*speech);
  }
  // Confirms that the paired breaker restarts left the two failures standing; otherwise the zero
  // checked after recovery would prove nothing.
  ASSERT_EQ(engine::breaker_counts(*speech).consecutive_failures, 2u);
  node::start_node_recovery(t.app(), "ADMIN_FORCE_OFFLINE");
  answer(1, true, "");
  ASSERT_TRUE(ended());
  // The speech engine is reset in place: its counters go to zero and its gate is open again at the
  // end, without a call to the repairs.
  EXPECT_EQ(repairs.taken(), std::vector<std::string>{"hard qwen"});
  EXPECT_EQ(count_lines("admin force offline: resetting task-state engine, model=tts"), 1u);
  EXPECT_EQ(engine::breaker_counts(*speech).consecutive_failures, 0u);
  EXPECT_EQ(engine::breaker_counts(*speech).cumulative_trips, 0u);
  EXPECT_FALSE(speech->gate->is_closed());
  // Each probed afresh (nothing answers here, so both failed theirs).
  EXPECT_EQ(events_named("self-probe-finished").size(), 2u);
  EXPECT_TRUE(llama->self_probe_failed.load());
}

// Each case builds its own app, so that events, logs and state don't carry over; the fixture still
// supplies the short waits. A progress of 0 means recovery gave up before attempt 1 was announced,
// and 1 means it gave up during that attempt.
TEST_F(NodeRecovery, EndingsThatGiveUpTellThePageWhy) {
  const struct {
    const char* name;
    const char* code;
    bool loaded;
    bool user_stopped;
    bool have_context;
    bool restart_loses_model;
    std::optional<std::string> reject;  // the first attempt's answer, when one is sent
    std::string_view message;
    const char* log;
    std::size_t progress;
  } cases[] = {
      {"terminal rejection", "", true, false, true, false, "CTX_TOO_SMALL", node::recovery_texts::terminal_reject,
       "recovery terminal at attempt 1: code=CTX_TOO_SMALL", 1},
      {"user stopped", "", true, true, true, false, std::nullopt, node::recovery_texts::user_stopped,
       "recovery aborted: user stopping node", 0},
      {"nothing loaded", "", false, false, true, false, std::nullopt, node::recovery_texts::no_engine,
       "recovery aborted: no loaded engine (user stopped or engine_down cleared)", 0},
      {"relaunch failed", "PROBE_EMPTY", true, false, true, true, std::nullopt, node::recovery_texts::restart_failed,
       "recovery terminal at attempt 1: engine restart failed", 1},
      {"only a one-shot engine", "INFERENCE_FAIL_THRESHOLD", false, false, false, false, std::nullopt,
       node::recovery_texts::restart_failed, "recovery attempt 1: engine restart skipped (no startup context)", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestApp app{3};
    Wire app_wire{app};
    LogCapture case_logs;
    FakeRepairs case_repairs;
    case_repairs.have_context = c.have_context;
    case_repairs.restart_loses_model = c.restart_loses_model;
    case_repairs.install(app);
    if (c.loaded) {
      auto built = engine::build_instance(app.app(), "qwen", engine::EngineKind::llama, testing_support::free_port(),
                                          {{"qwen.bin", "main"}}, 1, 1, 10.0, 0.3, 5.0, 5.0);
      engine::register_instance(app.app(), *built);
      app.state().loaded_model.set("qwen");
    } else if (!c.have_context) {
      // An instance is registered but loaded_model stays empty. That gets past the "no loaded
      // engine" ending and into attempt 1, where the missing startup context ends the recovery,
      // whereas the "nothing loaded" case registers no instance and stops earlier.
      auto built = engine::build_instance(app.app(), "image", engine::EngineKind::sd_cpp, 0,
                                          {{"image.bin", "main"}, {"vae.bin", "vae"}, {"te.bin", "text_encoder"}},
                                          1, 1, 10.0, 0.3, 5.0, 5.0);
      engine::register_instance(app.app(), *built);
    }
    app.state().user_stopped.set(c.user_stopped);
    node::start_node_recovery(app.app(), c.code);
    // Only the terminal rejection case gets as far as waiting for an acknowledgement; the others
    // end by themselves.
    if (c.reject) {
      ASSERT_TRUE(wait_until([&] { return case_logs.contains("recovery attempt 1: REGISTER sent, waiting ack"); }, 10s));
      node::notify_recovery_register_ack(app.app(), false, *c.reject);
    }
    ASSERT_TRUE(wait_until([&] { return !app.state().recovery_task.get().valid(); }, 10s));
    std::vector<std::string> failed;
    std::size_t progress = 0;
    for (const auto& e : app.events()) {
      if (e.name == "recovery-failed") failed.push_back(e.payload["message"]);
      progress += e.name == "recovery-progress";
    }
    EXPECT_EQ(failed, std::vector<std::string>{std::string(c.message)});
    EXPECT_TRUE(case_logs.contains(c.log));
    EXPECT_EQ(progress, c.progress);
    EXPECT_FALSE(case_logs.contains("recovery attempt 2"));
  }
}

TEST_F(NodeRecovery, GoingOfflineDuringAPauseEndsItSilentlyAndALaterEvictionStartsAfresh) {
  add("qwen", engine::EngineKind::llama);
  node::start_node_recovery(t.app(), "");
  answer(1, false, "BUSY");
  // BUSY is a rejection that allows another attempt. Waiting for its log line makes the offline
  // call land in the pause before attempt 2, not in the wait for the acknowledgement.
  ASSERT_TRUE(wait_until([&] { return count_lines("recovery attempt 1 rejected: code=BUSY") == 1; }, 5s));
  node::set_node_offline(t.app());
  ASSERT_TRUE(ended());
  EXPECT_TRUE(wait_until([&] { return count_lines(std::string("recovery aborted: ") + "已停止共享，自动恢复退出") == 1; }, 5s));
  std::this_thread::sleep_for(800ms);  // past the pause: no second attempt
  EXPECT_EQ(count_lines("recovery attempt 2"), 0u);
  EXPECT_TRUE(events_named("recovery-failed").empty());
  EXPECT_EQ(count_lines("recovery loop aborted by node offline"), 1u);

  // With this flag set, recovery aborts before its first attempt, as the "user stopped" case above
  // shows, so the new start needs it cleared.
  t.state().user_stopped.set(false);  // as a new load does
  node::start_node_recovery(t.app(), "");
  answer(1, true, "", 2);
  ASSERT_TRUE(ended());
  // The events of both recoveries are listed; the second says attempt 1 again because the counter
  // belongs to a single run.
  EXPECT_EQ(events_named("recovery-progress"),
            (std::vector<std::string>{R"({"attempt":1,"max":6})", R"({"attempt":1,"max":6})"}));
}

}  // namespace
