/*
 * Tests the commands that answer from the app's own state: node status, config, default folders
 * and the wrapper around the mode switch. The fixture sets up a fresh app for each test. Some
 * tests go through the router with call(), which shows the exact JSON text a page receives; others
 * call the library function directly and look at fields. Most change the state first, then read it
 * back through the command, in memory or in the config file.
 */
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "config/config.h"
#include "engine/engine.h"
#include "lib/command_router.h"
#include "lib/command_table.h"
#include "lib/command_wrappers.h"
#include "lib/local_commands.h"
#include "lib/setup.h"
#include "node/notices.h"
#include "support/test_support.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

class LocalCommands : public ::testing::Test {
 protected:
  // A failed ASSERT in SetUp makes gtest skip the test body, so no test runs on a half-prepared
  // app.
  void SetUp() override { ASSERT_TRUE(lib::setup_app(t.app())); }

  // The answer of a command through the router, as JSON text.
  std::string call(const std::string& name, const std::string& args = "{}") {
    // Filled by the callback during dispatch, which holds for sync commands only: a later answer
    // would write to a string that is gone. An unregistered name leaves it empty, without "ok" or
    // "err".
    std::string out;
    router.dispatch(name, json::parse(args), lib::Responder([&](bool ok, lib::CommandValue v) {
                      out = (ok ? "ok " : "err ") + v.dump();
                    }));
    return out;
  }

  testing_support::TestApp t;
  lib::CommandRouter router{t.app()};
  // Not part of SetUp, since tests that call the functions directly need no table. A test using
  // call() must run it first.
  void register_all() { lib::register_commands(router); }
};

// The whole text is compared, so an added, renamed or reordered key fails. A model or node id not
// yet known is sent as null rather than left out.
TEST_F(LocalCommands, NodeStatusOnAFreshStartHasSortedKeys) {
  register_all();
  EXPECT_EQ(call("get_node_status"),
            R"(ok {"active_tasks":0,"effective_concurrency":0,"external_load_paused":false,"llama_status":"stopped",)"
            R"("loaded_engines":[],"loaded_model":null,"modelProbeStates":{},"node_id":null,"selfProbes":{},)"
            R"("ws_status":"disconnected"})");
}

// A page opened after a model's checks reads them here, as the events told them.
TEST_F(LocalCommands, NodeStatusCarriesTheLastChecksOfEachLoadedModel) {
  // Only the name is filled in, which is enough to register. "chat" will get checks and "ocr"
  // none, so "ocr" must be absent from both maps rather than appear with empty values.
  auto checked = std::make_shared<engine::EngineInstance>();
  checked->model_name = "chat";
  engine::register_instance(t.app(), checked);
  auto unchecked = std::make_shared<engine::EngineInstance>();
  unchecked->model_name = "ocr";
  engine::register_instance(t.app(), unchecked);
  checked->checks.with([](engine::ModelChecks& c) { c.self_probe = state::SelfProbeResult{true, 380, 41.5}; });
  node::handle_model_probe_ack(t.app(), json::parse(R"({"type":"model_probe_ack","model":"chat","passed":true})"));
  // No instance is called "gone", so this answer must leave no trace in the status.
  node::handle_model_probe_ack(t.app(), json::parse(R"({"type":"model_probe_ack","model":"gone","passed":true})"));

  const json status = lib::get_node_status(t.app());
  EXPECT_EQ(status["selfProbes"].dump(), R"({"chat":{"firstTokenMs":380,"ok":true,"tokPerSec":41.5}})");
  // The acknowledgement held no code, detail or message; the status gives them as empty strings,
  // so a reader finds the same keys each time.
  EXPECT_EQ(status["modelProbeStates"].dump(),
            R"({"chat":{"code":"","detail":"","message":"","model":"chat","passed":true}})");

  // A later answer replaces the earlier one; an unloaded model takes its checks along.
  node::handle_model_probe_ack(
      t.app(), json::parse(R"({"type":"model_probe_ack","model":"chat","passed":false,"code":"PROBE_SLOW","message":"慢"})"));
  EXPECT_EQ(lib::get_node_status(t.app())["modelProbeStates"]["chat"]["code"], "PROBE_SLOW");
  // The status lists checks for registered instances only, so removing the instance clears both
  // maps without a separate reset.
  engine::remove_instance(t.app(), "chat");
  EXPECT_EQ(lib::get_node_status(t.app())["modelProbeStates"].dump(), "{}");
  EXPECT_EQ(lib::get_node_status(t.app())["selfProbes"].dump(), "{}");
}

TEST_F(LocalCommands, NodeStatusReadsEachField) {
  auto& s = t.state();
  s.llama_status.set(state::LlamaStatus::error("端口被占用"));
  s.ws_status.set(state::WsStatus::connecting);
  // One past 2^53 in size, which a double cannot hold: a trip through floating point would give
  // -9007199254740992 and fail the check below.
  s.node_id.set(-9007199254740993LL);
  s.active_tasks.set(3);
  s.loaded_model.set("qwen");
  s.external_load_paused = true;
  const json status = lib::get_node_status(t.app());
  EXPECT_EQ(status["llama_status"], "error");  // without its message
  EXPECT_EQ(status["ws_status"], "connecting");
  EXPECT_EQ(status["node_id"].get<std::int64_t>(), -9007199254740993LL);
  EXPECT_EQ(status["active_tasks"], 3);
  EXPECT_EQ(status["loaded_model"], "qwen");
  EXPECT_EQ(status["external_load_paused"], true);
}

// The mode is read from the live flag at each call, so changing the flag alone turns the answer
// from "idle" to "full".
TEST_F(LocalCommands, SmallReads) {
  register_all();
  EXPECT_EQ(call("get_app_version"), R"(ok "0.4.9")");
  EXPECT_EQ(call("get_concurrency_mode"), R"(ok "idle")");
  t.state().concurrency_full.set(true);
  EXPECT_EQ(call("get_concurrency_mode"), R"(ok "full")");
  EXPECT_EQ(call("is_logged_in"), "ok false");
}

TEST_F(LocalCommands, ConfigAnswersKeepTheRecordOrder) {
  register_all();
  const auto answer = call("get_config");
  const auto c = t.state().config.get();
  EXPECT_EQ(answer, "ok " + config::to_compact_text(c));
  // Sorted keys would put enginePackages before modelsDir. The config keeps the order of its
  // record instead, unlike the node status.
  EXPECT_LT(answer.find("modelsDir"), answer.find("enginePackages"));
}

// The rows build on each other, because the config is not reset between them. Row 2 passes an
// empty engine folder and keeps "/opt/engines" from row 1; row 3 passes two empty ones and keeps
// both earlier values. They cannot be reordered without changing what they expect.
TEST_F(LocalCommands, SaveConfigReplacesOnlyNonEmptyFolders) {
  const auto original = t.state().config.get();
  const struct { const char* models; const char* engine; std::string want_models, want_engine; } cases[] = {
      {"", "/opt/engines", original.modelsDir, "/opt/engines"},
      {"/data/models", "", "/data/models", "/opt/engines"},
      {"", "", "/data/models", "/opt/engines"},
      {"/m ", "/e ", "/m ", "/e "},  // no trimming
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.models) + "|" + c.engine);
    // Removed before each save, so the text read back below must have been written by this call
    // and not by an earlier row.
    fs::remove(config::config_path(t.app().folders()));
    (void)lib::save_config_cmd(t.app(), c.models, c.engine);
    const auto live = t.state().config.get();
    EXPECT_EQ(live.modelsDir, c.want_models);
    EXPECT_EQ(live.engineDir, c.want_engine);
    // Rewritten every time, even when nothing changed.
    EXPECT_EQ(testing_support::read_file(config::config_path(t.app().folders())), config::to_file_text(live));
  }
}

// The live config must equal the old one after a failed write, otherwise the app would run with
// folders that are lost at the next start.
TEST_F(LocalCommands, SaveConfigFailureIsAnsweredAndChangesNothingInMemory) {
  register_all();
  const auto before = t.state().config.get();
  const fs::path path = config::config_path(t.app().folders());
  fs::remove(path);
  fs::create_directory(path);  // the write cannot replace a folder
  EXPECT_EQ(call("save_config_cmd", R"({"modelsDir":"/m","engineDir":"/e"})"),
            R"(err {"message":"保存配置失败: Is a directory"})");
  EXPECT_EQ(t.state().config.get(), before);
}

TEST_F(LocalCommands, DefaultPathsStoreNothing) {
  // Values that differ from the defaults, so the checks can tell a field that is carried over from
  // one that is reset.
  t.state().config.with([](config::Config& c) {
    c.engineBuildNo = 42;
    c.engineVersion = "b42";
    c.concurrencyMode = "full";
    c.llamaServerPath = "/x/llama-server";
  });
  const auto before = t.state().config.get();
  const auto d = lib::get_default_paths(t.app());
  const fs::path local = t.app().folders().local;
  EXPECT_EQ(d.modelsDir, (local / "models").string());
  EXPECT_EQ(d.engineDir, (local / "bin").string());
  // The server path and the mode are reset, while the build number, version and packages describe
  // the installed engine and are kept from the live config.
  EXPECT_EQ(d.llamaServerPath, "");
  EXPECT_EQ(d.concurrencyMode, std::nullopt);
  EXPECT_EQ(d.engineBuildNo, 42);
  EXPECT_EQ(d.engineVersion, "b42");
  EXPECT_EQ(d.enginePackages, before.enginePackages);
  EXPECT_EQ(t.state().config.get(), before);
}

// The wrapper turns the mode text into a flag and hands it to the body, here a stub that counts
// its calls. Anything but the two exact words is refused before the body runs, with the text
// repeated unchanged: " full" leaves two spaces in the message.
TEST(ModeSwitchWrapper, OnlyTheExactModesSwitch) {
  testing_support::TestApp t;
  const struct { const char* mode; std::string want; int calls; } cases[] = {
      {"full", "ok", 1},
      {"idle", "ok", 1},
      {"Full", "未知挂机模式: Full", 0},
      {" full", "未知挂机模式:  full", 0},
      {"", "未知挂机模式: ", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    int calls = 0;
    // Stays empty until the body runs, so a call with false differs from no call.
    std::optional<bool> got_full;
    auto body = [&](state::App&, bool full) -> core::Task<void> {
      ++calls;
      got_full = full;
      co_return;
    };
    auto r = t.run(lib::switch_concurrency_mode_cmd(t.app(), c.mode, body));
    EXPECT_EQ(r ? std::string("ok") : r.error().text, c.want);
    EXPECT_EQ(calls, c.calls);
    if (c.calls) {
      EXPECT_EQ(*got_full, std::string(c.mode) == "full");
    }
  }
}

// The error is already set before the call, yet the body still runs and the status is looked at
// afterwards. A failed answer therefore does not mean that the mode stayed as it was.
TEST(ModeSwitchWrapper, ALlamaErrorFailsTheCallAfterTheSwitch) {
  testing_support::TestApp t;
  t.state().llama_status.set(state::LlamaStatus::error("x"));
  bool switched = false;
  auto body = [&](state::App&, bool) -> core::Task<void> {
    switched = true;
    co_return;
  };
  auto r = t.run(lib::switch_concurrency_mode_cmd(t.app(), "full", body));
  EXPECT_TRUE(switched);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "x");
}

}  // namespace
