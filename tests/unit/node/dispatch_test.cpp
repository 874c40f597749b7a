/*
 * Pins what happens to messages arriving over the node's WebSocket: reading a register_ack, acting
 * on its acceptance or refusal, replaying loaded models to the server, and handling unknown,
 * broken or too deeply nested frames. Results are observed through the app's state, its recorded
 * events, the captured log and the messages collected by Wire. The replay test runs against small
 * loopback HTTP servers standing in for engines, so real health probes are sent.
 */
#include "node/dispatch.h"

#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include "core/log.h"
#include "engine/engine.h"
#include "node/wire.h"
#include "state/app.h"
#include "support/loopback_server.h"
#include "ws/fake_connection.h"

namespace {

using testing_support::eventually;
using testing_support::LogCapture;
using testing_support::LoopbackServer;
using testing_support::TestApp;
using testing_support::Wire;

// A field of the wrong type is treated as absent and never spoils its neighbours: "success":"true"
// reads as false while nodeId 5 beside it is kept. Only `message` falls back to a word, "unknown".
// A nodeId must be an integer that fits in int64: 1e3 parses as a floating-point number and gives
// 0, as does 9223372036854775808, one above the maximum. A frame that is not an object reads as if
// it had no fields.
TEST(RegisterAck, FieldsFallBackWhenAbsentOrOfAnotherType) {
  const struct {
    const char* text;
    bool success;
    const char* code;
    const char* message;
    const char* detail;
    std::int64_t node_id;
  } cases[] = {
      {R"({"type":"register_ack"})", false, "", "unknown", "", 0},
      {R"({"type":"register_ack","success":"true","nodeId":5})", false, "", "unknown", "", 5},
      {R"({"success":1})", false, "", "unknown", "", 0},
      {R"({"success":true,"code":7,"message":null,"detail":["x"]})", true, "", "unknown", "", 0},
      {R"({"success":true,"nodeId":1.5})", true, "", "unknown", "", 0},
      {R"({"success":true,"nodeId":1e3})", true, "", "unknown", "", 0},
      {R"({"success":true,"nodeId":9223372036854775807})", true, "", "unknown", "", 9223372036854775807},
      {R"({"success":true,"nodeId":9223372036854775808})", true, "", "unknown", "", 0},
      {R"({"success":true,"nodeId":-3})", true, "", "unknown", "", -3},
      {R"({"success":true,"nodeId":"7"})", true, "", "unknown", "", 0},
      {R"({"success":false,"code":"OUTDATED","message":"版本过低","detail":"min=0.5"})", false, "OUTDATED", "版本过低",
       "min=0.5", 0},
      {R"([true,"code"])", false, "", "unknown", "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto ack = node::read_register_ack(nlohmann::json::parse(c.text));
    EXPECT_EQ(ack.success, c.success);
    EXPECT_EQ(ack.code, c.code);
    EXPECT_EQ(ack.message, c.message);
    EXPECT_EQ(ack.detail, c.detail);
    EXPECT_EQ(ack.node_id, c.node_id);
  }
}

TEST(RegisterAck, ARejectionOnlyTellsThePage) {
  TestApp t;
  LogCapture logs;
  // An id from an earlier registration is put in place first, to show that a refusal neither
  // clears nor replaces it and starts no heartbeat.
  t.state().node_id.set(9);
  t.run(node::dispatch_ws_message(t.app(), nlohmann::json::parse(R"({"type":"register_ack"})")));
  const auto events = t.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].name, "register-rejected");
  EXPECT_EQ(events[0].payload.dump(), R"({"code":"","detail":"","message":"unknown"})");
  EXPECT_TRUE(logs.contains("REGISTER failed: code= detail= message=unknown"));
  EXPECT_EQ(t.state().node_id.get(), std::optional<std::int64_t>(9));
  EXPECT_FALSE(t.state().heartbeat_task.get().valid());
}

// The fallback 0 is stored as a real value, so the id is set rather than empty. The page is told
// of the new id before any other event, and the heartbeat task is started.
TEST(RegisterAck, AnAcceptanceWithoutNodeIdStoresZero) {
  TestApp t;
  t.run(node::dispatch_ws_message(t.app(), nlohmann::json::parse(R"({"type":"register_ack","success":true})")));
  EXPECT_EQ(t.state().node_id.get(), std::optional<std::int64_t>(0));
  const auto events = t.events();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events[0].name, "node-id-changed");
  EXPECT_EQ(events[0].payload.dump(), R"({"node_id":0})");
  EXPECT_TRUE(t.state().heartbeat_task.get().valid());
}

// A health endpoint that keeps the paths it was asked for.
LoopbackServer healthy_engine() {
  // Any path gets a 200, so a probe to the wrong path would succeed too; the test has to look at
  // requests() to pin the path.
  return LoopbackServer{[](const std::string&) { return LoopbackServer::reply(200, "{}"); }};
}

// Builds an instance and registers it under its model name, handing back the pointer so that a
// test can change or inspect it later. EXPECT_TRUE is used because the ASSERT_ macros need a void
// function.
engine::InstancePtr add_instance(TestApp& t, const std::string& model, engine::EngineKind kind, std::uint16_t port) {
  std::vector<engine::ModelFileSpec> files{{model + ".bin", "main"}};
  if (kind == engine::EngineKind::sd_cpp) files.insert(files.end(), {{"vae.bin", "vae"}, {"te.bin", "text_encoder"}});
  auto built = engine::build_instance(t.app(), model, kind, port, std::move(files), 1, 1, 10.0, 0.3, 5.0, 5.0);
  EXPECT_TRUE(built.has_value()) << (built ? "" : built.error().text);
  engine::register_instance(t.app(), *built);
  return *built;
}

// Five instances cover the outcomes of a replay. Those that answer their probe are reported as
// loaded; the one with a dead port and the one whose files are absent are reported as error and
// removed from the registry. The one that failed its self-check stays registered, but nothing is
// sent about it.
TEST(ReplayLoadedModels, AliveReplayedDeadRemovedAndStoppedUnprobedSkipped) {
  TestApp t;
  LogCapture logs;
  auto llama_server = healthy_engine();
  auto ocr_server = healthy_engine();
  t.state().node_id.set(5);
  auto alive = add_instance(t, "alive", engine::EngineKind::llama, llama_server.port());
  auto ocr = add_instance(t, "ocr", engine::EngineKind::rapidocr, ocr_server.port());
  auto dead = add_instance(t, "dead", engine::EngineKind::llama, 1);  // nothing listens there
  auto unprobed = add_instance(t, "unprobed", engine::EngineKind::llama, 65000);  // never probed
  unprobed->self_probe_failed = true;
  auto sd = add_instance(t, "image", engine::EngineKind::sd_cpp, 0);  // its files are not on disk
  // Taken before the replay as the baseline for the later check, which reads the counter through
  // the same pointer once the instance is out of the registry.
  const auto dead_generation = dead->generation->load();

  Wire wire{t};
  t.run(node::replay_loaded_models(t.app()));
  std::map<std::string, std::string> status;
  // Keyed by model, so the order of the messages does not matter. The missing "unprobed" key in
  // the expected map proves that no status was sent for it.
  for (const auto& m : wire.take_parsed()) status[m["model"]] = m["status"];
  EXPECT_EQ(status, (std::map<std::string, std::string>{
                        {"alive", "loaded"}, {"ocr", "loaded"}, {"dead", "error"}, {"image", "error"}}));

  EXPECT_TRUE(engine::get_instance(t.app(), "alive"));
  EXPECT_TRUE(engine::get_instance(t.app(), "unprobed"));
  EXPECT_FALSE(engine::get_instance(t.app(), "dead"));
  EXPECT_FALSE(engine::get_instance(t.app(), "image"));
  // The removed engine's process slot is stopped: its generation moves on.
  EXPECT_TRUE(eventually([&] { return dead->generation->load() > dead_generation; }));
  EXPECT_TRUE(logs.contains("引擎探活失败，不重放 loaded，上报 error 摘池: model=dead"));
  EXPECT_TRUE(logs.contains("未过自检（失败或重考进行中），跳过 loaded 重放（模型不入池）: model=unprobed"));

  ASSERT_EQ(ocr_server.requests().size(), 1u);
  // rfind with position 0 returns 0 only if the request starts with this text. The space after the
  // path makes it exact: "/health " does not match a request for "/healthz".
  EXPECT_EQ(ocr_server.requests()[0].rfind("GET /healthz ", 0), 0u);
  EXPECT_EQ(llama_server.requests()[0].rfind("GET /health ", 0), 0u);
  // The llama status is republished once the replay is over.
  EXPECT_EQ(t.state().loaded_model.get(), std::optional<std::string>("alive"));
  bool republished = false;
  for (const auto& e : t.events()) republished |= e.name == "llama-status-changed" && e.payload["status"] == "ready";
  EXPECT_TRUE(republished);
}

// The type is matched case-sensitively, so "REGISTER_ACK" with success true is unknown and leaves
// the node id unset. A type that is not a string, a missing type and a frame that is not an object
// are logged with an empty type. The error line shows its keys sorted because it is dumped from
// the parsed JSON.
TEST(Dispatch, OtherTypesAreOnlyLogged) {
  TestApp t;
  LogCapture logs;
  // Debug lets lines below info through to the capture. The setter takes no app, so the level is
  // put back to info at the end for the tests that follow.
  core::set_log_level(spdlog::level::debug);
  const struct {
    const char* text;
    const char* line;
  } cases[] = {
      {R"({"type":"error","message":"bad","code":3})", R"(WS ERROR from server: {"code":3,"message":"bad","type":"error"})"},
      {R"({"type":"REGISTER_ACK","success":true})", "Unknown WS message type: REGISTER_ACK"},
      {R"({"type":42})", "Unknown WS message type: "},
      {R"({"no":"type"})", "Unknown WS message type: "},
      {R"("just text")", "Unknown WS message type: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    t.run(node::dispatch_ws_message(t.app(), nlohmann::json::parse(c.text)));
    EXPECT_TRUE(logs.contains(c.line));
  }
  core::set_log_level(spdlog::level::info);
  EXPECT_FALSE(t.state().node_id.get().has_value());
  EXPECT_TRUE(t.events().empty());
}

// Frames that fail the bounded reader: a task frame that names its task is
// answered as unreadable, the warning of one that does not shows its text as it
// came; anything else is dropped. Nothing recursive runs on them.
TEST(Dispatch, FramesBeyondTheBoundReadOnlyAtTheirTopLevel) {
  TestApp t;
  Wire wire{t};
  LogCapture logs;
  // The brackets are balanced, so the frames built from this are well-formed JSON and fail on
  // nesting depth alone.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  t.run(node::dispatch_ws_frame(t.app(), R"({"type":"task","inferenceId":"deep-1","messages":)" + deep + "}"));
  t.run(node::dispatch_ws_frame(t.app(), R"({"type":"task","messages":)" + deep + "}"));
  t.run(node::dispatch_ws_frame(t.app(), R"({"type":"error","message":)" + deep + "}"));
  // Although success is readable at the top level, the frame is dropped as a whole; the node id
  // must still be unset at the end.
  t.run(node::dispatch_ws_frame(t.app(), R"({"type":"register_ack","success":true,"nodeId":)" + deep + "}"));
  t.run(node::dispatch_ws_frame(t.app(), "not json {"));

  const auto sent = wire.take_parsed();
  // Of the five frames only the first names its task, so it alone gets an answer.
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["inferenceId"], "deep-1");
  EXPECT_EQ(sent[0]["errorCode"], 50001);
  EXPECT_EQ(sent[0]["errorMessage"], "TASK 解析失败: recursion limit exceeded");
  const std::string warning = "TASK 解析失败（字段缺失/类型不符）且缺少 inferenceId，丢弃: ";
  const std::string head = R"({"type":"task","messages":)";
  // The log must show at least the first 200 characters of the frame: the 26 of the head followed
  // by 174 opening brackets.
  EXPECT_TRUE(logs.contains(warning + head + std::string(200 - head.size(), '[')));
  EXPECT_FALSE(logs.contains("WS ERROR from server"));
  EXPECT_FALSE(t.state().node_id.get().has_value());
}

}  // namespace
