/*
 * Pins down the JSON messages a node sends: which keys they carry, in which order, with what
 * values, and when nothing is sent. State is set on a TestApp, then a Wire captures what the send
 * functions put out; take gives the raw text for exact comparison and take_parsed gives objects.
 * The node id in the state links the messages. Heartbeat, deregister, model status and error
 * report need one and deregister clears it, while register and client report go out without it.
 */
#include "node/messages.h"

#include <cmath>

#include <gtest/gtest.h>

#include "engine/engine.h"
#include "gpu/sampler.h"
#include "node/wire.h"
#include "state/app.h"

namespace {

using testing_support::keys_of;
using testing_support::LogCapture;
using testing_support::TestApp;
using testing_support::Wire;

// np is passed both as launch concurrency and as gate size, so the figures in the register message
// can be predicted from it.
engine::InstancePtr add_llama(TestApp& t, const std::string& model, std::uint16_t port, std::uint32_t np) {
  auto built = engine::build_instance(t.app(), model, engine::EngineKind::llama, port, {{model + ".gguf", "main"}}, np,
                                      np, 40.0, 0.3, 20.0, 10.0);
  EXPECT_TRUE(built.has_value());
  engine::register_instance(t.app(), *built);
  return *built;
}

// No state is set beforehand, so this is the message of a fresh node. Missing text becomes an
// empty string, missing numbers 0, and enginePackages null. The key list has no selfProbe, which
// is added once a probe result exists.
TEST(Register, ExactlyTheDeclaredKeysInByteOrderWithFallbacksForMissingState) {
  TestApp t;
  Wire wire{t};
  node::send_register(t.app());
  auto sent = wire.take_parsed();
  ASSERT_EQ(sent.size(), 1u);
  const auto& m = sent[0];
  EXPECT_EQ(keys_of(m), (std::vector<std::string>{"arch", "backend", "clientVersion", "concurrencyMode", "cpuModel",
                                                  "draining", "engineBuildNo", "engineCtxPerSlot", "enginePackages",
                                                  "engineVersion", "gpuModel", "machineId", "maxConcurrency",
                                                  "memoryGb", "modelName", "models", "os", "platform", "type",
                                                  "vramMb"}));
  EXPECT_EQ(m["type"], "register");
  EXPECT_EQ(m["os"], "linux x86_64");
  EXPECT_EQ(m["platform"], "linux");
  EXPECT_EQ(m["arch"], "x86_64");
  EXPECT_EQ(m["cpuModel"], "x86_64");
  EXPECT_EQ(m["clientVersion"], "0.4.9");
  EXPECT_EQ(m["concurrencyMode"], "idle");
  // Before GPU detection, without a loaded model, a self probe or engine versions.
  EXPECT_EQ(m["backend"], "");
  EXPECT_EQ(m["gpuModel"], "");
  EXPECT_EQ(m["vramMb"], 0);
  EXPECT_EQ(m["modelName"], "");
  EXPECT_EQ(m["engineCtxPerSlot"], 0);
  EXPECT_TRUE(m["enginePackages"].is_null());
  EXPECT_EQ(m["engineVersion"], "");
  EXPECT_EQ(m["engineBuildNo"], 0);
  EXPECT_EQ(m["models"], nlohmann::ordered_json::object());
  EXPECT_EQ(m["maxConcurrency"], 0);
  EXPECT_EQ(m["draining"], false);
  // The machine id has 32 lower-case hex digits. Sending the message also stores it in the state,
  // where later messages can find it.
  const auto id = m["machineId"].get<std::string>();
  EXPECT_EQ(id.size(), 32u) << id;
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
  EXPECT_EQ(t.state().machine_id.get(), std::optional<std::string>(m["machineId"].get<std::string>()));
  const auto memory = gpu::read_memory_figures();
  ASSERT_TRUE(memory.has_value());
  // The shift drops the fraction, so a machine with 15.9 GiB reports 15.
  EXPECT_EQ(m["memoryGb"], memory->total_bytes >> 30);
}

TEST(Register, CarriesTheGpuModelsModeAndSelfProbe) {
  TestApp t;
  auto& s = t.state();
  s.gpu_info_cache.set(state::GpuInfo{"RTX 4090", 24564, 20000, state::GpuBackend::CudaV12, "NVIDIA", {}, {}});
  s.concurrency_full.set(true);
  s.loaded_model.set("chat-a");
  // The context per slot is looked up under the name of the loaded model, so this key must equal
  // loaded_model.
  s.launch_config_cache.with([](auto& cache) {
    state::ModelLaunchParams p;
    p.ctxPerRequest = 4096;
    cache["chat-a"] = p;
  });
  s.self_probe_result.set(state::SelfProbeResult{true, 321, std::nan("")});
  add_llama(t, "chat-a", 41001, 4);
  auto other = add_llama(t, "chat-b", 41002, 2);
  // One closed gate is enough for the whole node to report draining, yet chat-b is still counted:
  // 4 + 2 = 6.
  other->gate->close();
  Wire wire{t};
  node::send_register(t.app());
  // The raw text is kept because the self probe is compared byte for byte; nlohmann::json sorts
  // its keys, so the parsed copy could not show the order that was sent.
  const auto sent = wire.take();
  ASSERT_EQ(sent.size(), 1u);
  auto m = nlohmann::json::parse(sent[0]);
  EXPECT_EQ(m["backend"], "cuda");
  EXPECT_EQ(m["gpuModel"], "RTX 4090");
  EXPECT_EQ(m["vramMb"], 24564);
  EXPECT_EQ(m["concurrencyMode"], "full");
  EXPECT_EQ(m["modelName"], "chat-a");
  EXPECT_EQ(m["engineCtxPerSlot"], 4096);
  EXPECT_EQ(m["models"], (nlohmann::json{{"chat-a", 4}, {"chat-b", 2}}));
  EXPECT_EQ(m["maxConcurrency"], 6);
  EXPECT_EQ(m["draining"], true);
  // A NaN speed goes out as null; the probe's keys are sorted too.
  EXPECT_NE(sent[0].find(R"("selfProbe":{"firstTokenMs":321,"ok":true,"tokPerSec":null})"), std::string::npos);
}

// The llama_cpp record wins over the legacy fields, here b200 and 7 over b100 and 100. A map
// without that record falls back to the legacy pair but is still sent as enginePackages. An empty
// map goes out as {} and an absent one as null, so a receiver can tell them apart.
TEST(Register, EngineVersionComesFromTheLlamaPackageElseTheLegacyFields) {
  using Packages = std::map<std::string, config::EnginePackageRecord>;
  const struct {
    const char* name;
    std::optional<Packages> packages;
    std::optional<std::string> legacy_version;
    std::optional<std::int64_t> legacy_build;
    const char* version;
    std::int64_t build;
    const char* packages_json;
  } cases[] = {
      {"nothing", std::nullopt, std::nullopt, std::nullopt, "", 0, "null"},
      {"legacy only", std::nullopt, "b100", 100, "b100", 100, "null"},
      {"no llama package", Packages{{"audio_cpp", {"1.2", 3}}}, "b100", 100, "b100", 100,
       R"({"audio_cpp":{"buildNo":3,"version":"1.2"}})"},
      {"empty map", Packages{}, "b100", 100, "b100", 100, "{}"},
      {"llama package", Packages{{"llama_cpp", {"b200", 7}}, {"sd_cpp", {"x", 1}}}, "b100", 100, "b200", 7,
       R"({"llama_cpp":{"buildNo":7,"version":"b200"},"sd_cpp":{"buildNo":1,"version":"x"}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestApp t;
    t.state().config.with([&](config::Config& cfg) {
      cfg.enginePackages = c.packages;
      cfg.engineVersion = c.legacy_version;
      cfg.engineBuildNo = c.legacy_build;
    });
    // The payload is built without being sent, so this test needs no Wire.
    auto m = node::build_register_payload(t.app());
    EXPECT_EQ(m["engineVersion"], c.version);
    EXPECT_EQ(m["engineBuildNo"], c.build);
    EXPECT_EQ(m["enginePackages"].dump(), c.packages_json);
  }
}

// Five calls give one message. Without a node id the first four are dropped, while the client
// report goes out with a null nodeId and identifies the sender by machineId.
TEST(NodeMessages, NodeScopedOnesNeedANodeIdAndClientReportDoesNot) {
  TestApp t;
  Wire wire{t};
  node::send_heartbeat_now(t.app());
  node::send_deregister(t.app());
  node::send_model_status(t.app(), "m", "loaded");
  node::send_client_error_report(t.app(), "engine_down", "gone");
  node::send_client_report(t.app(), "vram_precheck_blocked", nlohmann::json{{"need", 8192}});
  const auto sent = wire.take();
  ASSERT_EQ(sent.size(), 1u);
  auto m = nlohmann::ordered_json::parse(sent[0]);
  EXPECT_EQ(keys_of(m), (std::vector<std::string>{"clientVersion", "kind", "machineId", "nodeId", "payload", "type"}));
  EXPECT_TRUE(m["nodeId"].is_null());
  EXPECT_EQ(m["payload"], (nlohmann::ordered_json{{"need", 8192}}));
  EXPECT_EQ(m["type"], "client_report");
}

// Eight calls give six messages. The first deregister clears the node id, so the second one and
// the closing heartbeat find none and send nothing. Moving the first deregister up would therefore
// silence the node-scoped calls after it.
TEST(NodeMessages, WithANodeIdInSortedKeysAndDeregisterForgetsIt) {
  TestApp t;
  LogCapture logs;
  t.state().node_id.set(42);
  // A machine id already in the state is used as it stands, which keeps the expected client report
  // text fixed.
  t.state().machine_id.set("cached-id");
  Wire wire{t};
  node::send_model_status(t.app(), "m", "loaded");  // never fetched: the fallback context
  node::send_model_status(t.app(), "m", "unloaded");
  node::send_client_error_report(t.app(), "engine_down", "m: gone");
  node::send_client_report(t.app(), "k", nullptr);
  node::send_heartbeat_now(t.app());
  node::send_deregister(t.app());
  node::send_deregister(t.app());
  node::send_heartbeat_now(t.app());
  const auto sent = wire.take();
  ASSERT_EQ(sent.size(), 6u);
  EXPECT_EQ(sent[0], R"({"engineCtxPerSlot":2048,"model":"m","nodeId":42,"status":"loaded","type":"model_status"})");
  // engineCtxPerSlot goes with the loaded status only; an unloaded model has no slots to describe.
  EXPECT_EQ(sent[1], R"({"model":"m","nodeId":42,"status":"unloaded","type":"model_status"})");
  EXPECT_EQ(sent[2],
            R"({"clientVersion":"0.4.9","errorType":"engine_down","message":"m: gone","nodeId":42,"type":"client_error_report"})");
  EXPECT_EQ(sent[3],
            R"({"clientVersion":"0.4.9","kind":"k","machineId":"cached-id","nodeId":42,"payload":null,"type":"client_report"})");
  EXPECT_EQ(sent[4],
            R"({"concurrencyMode":"idle","draining":false,"maxConcurrency":0,"models":{},"nodeId":42,"type":"heartbeat"})");
  EXPECT_EQ(sent[5], R"({"nodeId":42,"reason":"客户端正常退出","type":"deregister"})");
  EXPECT_FALSE(t.state().node_id.get().has_value());
  EXPECT_TRUE(logs.contains("MODEL_STATUS(loaded) sent: model=m"));
  EXPECT_TRUE(logs.contains("HEARTBEAT sent (immediate), draining=false"));
  EXPECT_TRUE(logs.contains("DEREGISTER sent"));
}

// Reports can be queued before anything listens. The first flush sends and empties the queue, so
// the second has nothing left and no report is sent twice.
TEST(NodeMessages, OrphanReportsLeaveInQueueOrderAndOnlyOnce) {
  TestApp t;
  t.state().node_id.set(1);
  engine::queue_orphan_report(t.app(), "first");
  engine::queue_orphan_report(t.app(), "second");
  Wire wire{t};
  node::flush_orphan_reports(t.app());
  node::flush_orphan_reports(t.app());
  const auto sent = wire.take_parsed();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0]["errorType"], "orphan_reclaimed");
  EXPECT_EQ(sent[0]["message"], "first");
  EXPECT_EQ(sent[1]["message"], "second");
}

TEST(NodeMessages, InvalidUtf8InATextNeverStopsAMessage) {
  TestApp t;
  t.state().node_id.set(1);
  Wire wire{t};
  // The byte 0xFF cannot occur in UTF-8, and nlohmann's dump throws on it by default. Here it goes
  // out as U+FFFD, the bytes EF BF BD, and the text around it survives.
  node::send_client_error_report(t.app(), "engine_down", std::string("bad \xff byte"));
  const auto sent = wire.take();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_NE(sent[0].find("bad \xEF\xBF\xBD byte"), std::string::npos);
}

}  // namespace
