/*
 * Covers the refresh that follows a registration: the catalog is fetched, calibrators are reseeded
 * from its speed figures, missing voice files are downloaded, and the voice list is handed to the
 * speech engine. The first tests take single steps against temporary folders and a loopback
 * server, while the fixture runs post_register_refresh as a whole against a scripted platform. A
 * catalog failure ends the run, but a failed download or a top-up already in progress does not.
 * voice_topup_running is the guard between runs, and a run releases it only if it took it.
 */
#include "node/post_register.h"

#include <gtest/gtest.h>

#include "engine/engine.h"
#include "inference/calibrator.h"
#include "state/app.h"
#include "support/loopback_server.h"
#include "support/scripted_platform.h"
#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;
using testing_support::LogCapture;
using testing_support::LoopbackServer;
using testing_support::PlatformApp;
using testing_support::TempDir;
using testing_support::write_file;

model::RemoteModelFile file(std::string role, std::string name) {
  return model::RemoteModelFile{std::move(role), std::move(name), "http://files.test/" + name, std::nullopt};
}

model::RemoteModelCatalogItem entry(std::string name, std::string engine_type, std::vector<model::RemoteModelFile> files) {
  model::RemoteModelCatalogItem item;
  item.modelName = std::move(name);
  item.engineType = std::move(engine_type);
  item.files = std::move(files);
  // True for every entry, so when a model is treated as present, that must come from the files on
  // disk.
  item.needsDownload = true;
  return item;
}

std::vector<std::string> names(const std::vector<model::RemoteModelFile>& files) {
  std::vector<std::string> out;
  for (const auto& f : files) out.push_back(f.filename);
  return out;
}

// A role counts when it begins with voice_prompt or voice_transcript in exactly that case. So
// voice_prompt2 passes, while voice is too short and x_voice_prompt has the text in the wrong
// place.
TEST(VoiceFiles, RolesAndNames) {
  for (const char* role : {"voice_prompt", "voice_transcript", "voice_transcript_zh", "voice_prompt2"}) {
    EXPECT_TRUE(node::is_voice_role(role)) << role;
  }
  for (const char* role : {"voice", "main", "Voice_prompt", "x_voice_prompt", ""}) EXPECT_FALSE(node::is_voice_role(role)) << role;
}

TEST(VoiceFiles, OnlyTheMissingOnesOfModelsWhoseMainFileIsPresent) {
  TempDir dir;
  write_file(dir / "tts.gguf", "m");
  write_file(dir / "tts-prompt.wav", "wrong size is fine");
  write_file(dir / "second.gguf", "m");
  LogCapture logs;
  // tts lacks only tts.txt, and absent adds nothing because its main file is not there. two-mains
  // qualifies since one of its two main files exists. In escaping only the name that leaves the
  // folder is skipped, and ok.wav after it is still taken.
  const std::vector<model::RemoteModelCatalogItem> catalog = {
      entry("tts", "audio_cpp",
            {file("main", "tts.gguf"), file("voice_prompt", "tts-prompt.wav"), file("voice_transcript_zh", "tts.txt")}),
      entry("absent", "audio_cpp", {file("main", "absent.gguf"), file("voice_prompt", "absent.wav")}),
      entry("two-mains", "audio_cpp",
            {file("main", "gone.gguf"), file("main", "second.gguf"), file("voice_prompt", "second.wav")}),
      entry("escaping", "audio_cpp",
            {file("main", "tts.gguf"), file("voice_prompt", "../outside.wav"), file("voice_prompt", "ok.wav")}),
      entry("no-files", "llama_cpp", {}),
  };
  EXPECT_EQ(names(node::missing_voice_files(catalog, dir.path())),
            (std::vector<std::string>{"tts.txt", "second.wav", "ok.wav"}));
  EXPECT_TRUE(logs.contains("音色文件名不是单一文件名，跳过: model=escaping file=\"../outside.wav\""));

  // The refresh list takes every audio_cpp voice file, on disk or not.
  std::vector<std::string> voices;
  for (const auto& v : node::audio_cpp_voice_files(catalog)) voices.push_back(v.role + ":" + v.filename);
  // The name leading out of the folder is left out of this list too, while absent.wav appears even
  // though its model is not on disk.
  EXPECT_EQ(voices, (std::vector<std::string>{"voice_prompt:tts-prompt.wav", "voice_transcript_zh:tts.txt",
                                              "voice_prompt:absent.wav", "voice_prompt:second.wav",
                                              "voice_prompt:ok.wav"}));
}

TEST(VoiceFiles, ADownloadWritesTheWholeFileOrNothing) {
  PlatformApp p;
  // A path with no match gets 404, a 200 without a body must still count as a failure, and 599 has
  // no standard reason phrase, so the error text needs a substitute.
  LoopbackServer files{[](const std::string& request) {
    if (request.rfind("GET /ok.wav ", 0) == 0) return LoopbackServer::reply(200, "RIFF....");
    if (request.rfind("GET /empty.wav ", 0) == 0) return LoopbackServer::reply(200, "");
    if (request.rfind("GET /odd.wav ", 0) == 0) return LoopbackServer::reply(599, "x");
    return LoopbackServer::reply(404, "no");
  }};
  TempDir dir;
  const struct {
    const char* name;
    const char* error;
  } cases[] = {{"ok.wav", nullptr}, {"missing.wav", "HTTP 404 Not Found"}, {"empty.wav", "响应体为空"},
               {"odd.wav", "HTTP 599 <unknown status code>"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    model::RemoteModelFile f{"voice_prompt", c.name, files.url(std::string("/") + c.name), std::nullopt};
    auto done = p.run(node::download_voice_file(p.app(), f, dir.path()));
    if (c.error) {
      ASSERT_FALSE(done.has_value());
      EXPECT_EQ(done.error().text, c.error);
      // A leftover file would do harm: the search for missing voices goes by presence and accepts
      // a wrong size, so it would not be fetched again.
      EXPECT_FALSE(fs::exists(dir / c.name));
    } else {
      ASSERT_TRUE(done.has_value()) << done.error().text;
      EXPECT_EQ(testing_support::read_file(dir / c.name), "RIFF....");
    }
  }
  // Nothing but the finished file is left behind.
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(dir.path())) left.push_back(e.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{"ok.wav"});
  // The first request belongs to ok.wav, the first row. It must carry a browser-like user agent.
  EXPECT_NE(files.requests()[0].find("user-agent: Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7)"), std::string::npos);
}

// Remembers every voice list it was handed.
class RecordingSynthesis : public engine::SynthesisEngine {
 public:
  engine::Pending<engine::SynthesisOutput> synthesize(engine::SynthesisRequest) override {
    // Synthesis plays no part in these tests, so a fixed error is enough to satisfy the interface.
    co_return core::Error{"not here"};
  }
  void refresh_voices(const std::vector<state::ModelFileSpec>& voice_files) override { lists.push_back(voice_files); }
  std::vector<std::vector<state::ModelFileSpec>> lists;
};

core::Task<bool> refresh(state::App& app) {
  co_await node::post_register_refresh(app);
  co_return true;
}

// Registers one llama and one speech instance. tts.gguf is on disk and tts.wav is not, so the
// catalog below leads to exactly one missing voice file. chat starts with seed 10, which tells an
// untouched calibrator from one reseeded to 55.
class PostRegisterRefresh : public ::testing::Test {
 protected:
  PostRegisterRefresh() {
    // Points the search for present files and the downloads at the temporary folder.
    p.state().config.with([&](config::Config& c) { c.modelsDir = models.path().string(); });
    auto llama = engine::build_instance(p.app(), "chat", engine::EngineKind::llama, 41000, {{"chat.gguf", "main"}}, 2,
                                        2, 10.0, 0.3, 20.0, 10.0);
    auto speech = engine::build_instance(p.app(), "tts", engine::EngineKind::audiocpp, 41001, {{"tts.gguf", "main"}},
                                         1, 1, 0.0, 0.3, 0.0, 0.0);
    (*speech)->synthesis = synthesis;
    chat = *llama;
    engine::register_instance(p.app(), chat);
    engine::register_instance(p.app(), *speech);
    write_file(models / "tts.gguf", "m");
  }
  // The caller's URL decides whether the voice download succeeds. Only chat has a speed figure
  // here, so the catalog offers a seed for no other model.
  void catalog_with_voice(const std::string& voice_url) {
    p.platform.reply("/supplier-client/models/catalog", R"({"code":0,"data":[
      {"modelName":"chat","engineType":"llama_cpp","files":[{"role":"main","filename":"chat.gguf","downloadUrl":"x"}],
       "needsDownload":true,"fit":{"verdict":"ok","singleStreamTokS":55.0,"reasonUser":"","reasonTech":""}},
      {"modelName":"tts","engineType":"audio_cpp","needsDownload":true,"files":[
        {"role":"main","filename":"tts.gguf","downloadUrl":"x"},
        {"role":"voice_prompt","filename":"tts.wav","downloadUrl":")" + voice_url + R"("}]}]})");
  }

  PlatformApp p;
  TempDir models;
  // Shared with the speech instance, so the tests can read what the refresh handed over. Member
  // initialisers run before the constructor body, which already uses it.
  std::shared_ptr<RecordingSynthesis> synthesis = std::make_shared<RecordingSynthesis>();
  engine::InstancePtr chat;
  LoopbackServer voices{[](const std::string&) { return LoopbackServer::reply(200, "RIFF"); }};
};

TEST_F(PostRegisterRefresh, SeedsCalibratorsFetchesMissingVoicesAndHandsTheListOn) {
  LogCapture logs;
  catalog_with_voice(voices.url("/tts.wav"));
  p.run(refresh(p.app()));
  EXPECT_TRUE(logs.contains("catalog seed refreshed after REGISTER: model=chat seed=55.0"));
  EXPECT_DOUBLE_EQ(inference::calibrator_estimate(*chat->calibrator), 55.0);
  EXPECT_TRUE(logs.contains("音色补差下载开始: 1 件"));
  EXPECT_EQ(testing_support::read_file(models / "tts.wav"), "RIFF");
  // The guard is released after a completed top-up, so the next registration can run its own.
  EXPECT_FALSE(p.state().voice_topup_running.load());
  ASSERT_EQ(synthesis->lists.size(), 1u);
  EXPECT_EQ(synthesis->lists[0], (std::vector<state::ModelFileSpec>{{"tts.wav", "voice_prompt"}}));
}

TEST_F(PostRegisterRefresh, ARunningTopUpIsSkippedButTheVoicesAreStillRefreshed) {
  LogCapture logs;
  catalog_with_voice(voices.url("/tts.wav"));
  p.state().voice_topup_running = true;
  p.run(refresh(p.app()));
  EXPECT_TRUE(logs.contains("音色补差已在进行，跳过本次重入"));
  // With no request at the voice server, the top-up was skipped before any download began.
  EXPECT_TRUE(voices.requests().empty());
  EXPECT_TRUE(p.state().voice_topup_running.load());  // still the other run's
  EXPECT_EQ(synthesis->lists.size(), 1u);
}

TEST_F(PostRegisterRefresh, AFailedDownloadReleasesTheGuardAndTheOthersGoOn) {
  LogCapture logs;
  // Nothing is expected to listen on loopback port 1, so the download fails without leaving the
  // machine.
  catalog_with_voice("http://127.0.0.1:1/tts.wav");
  p.run(refresh(p.app()));
  EXPECT_TRUE(logs.contains("音色文件补差失败（跳过，下轮重试）: tts.wav → "));
  // If the guard stayed set after a failure, later runs would skip their top-up and the file would
  // never be retried.
  EXPECT_FALSE(p.state().voice_topup_running.load());
  EXPECT_EQ(synthesis->lists.size(), 1u);
}

TEST_F(PostRegisterRefresh, ACatalogFailureEndsTheRunBeforeAnythingElse) {
  LogCapture logs;
  p.platform.reply("/supplier-client/models/catalog", R"({"code":50000,"message":"维护中"})");
  p.run(refresh(p.app()));
  EXPECT_TRUE(logs.contains("REGISTER 后 catalog 种子刷新失败（下次重连重试）: 维护中"));
  EXPECT_FALSE(logs.contains("catalog seed refreshed"));
  EXPECT_TRUE(synthesis->lists.empty());
  // The fixture's seed of 10 is still in place, and the empty list above shows that the voice step
  // was not reached either.
  EXPECT_DOUBLE_EQ(inference::calibrator_estimate(*chat->calibrator), 10.0);
}

}  // namespace
