/*
 * Drives the automatic engine upgrade check and the explicit update command with small archives
 * served by a test package platform. A test puts an old record and perhaps old files in place,
 * offers a build, runs one of the two entry points and inspects files, records, events, log lines
 * and platform requests. The check returns no result, so its decisions are read from those traces,
 * while the command reports errors directly. Both share the config records and the `bin` folder,
 * and the cases pin down what survives when an upgrade is delayed, skipped or fails.
 */
#include "download/upgrade.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "config/config.h"
#include "engine/engine_dir.h"
#include "download/package_platform.h"
#include "engine/engine.h"
#include "support/child_process.h"
#include "support/test_support.h"

namespace {

using testing_support::boxed;

namespace fs = std::filesystem;
using engine::EngineKind;
using nlohmann::json;
using testing_support::ArchiveEntry;
using testing_support::ArchiveFormat;
using testing_support::archive_bytes;
using testing_support::LogCapture;
using testing_support::read_file;
using testing_support::TestApp;
using testing_support::version_program;
using testing_support::write_file;

// Turns a task without a result into one that yields true, so that the runner has a value to hand
// back.
core::Task<bool> done_flag(core::Task<void> task) {
  co_await std::move(task);
  co_return true;
}

using Records = std::map<std::string, config::EnginePackageRecord>;

class UpgradeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing_support::use_short_waits();
    // Attached before a test acts, so counts such as exactly one `engine-upgraded` event cover
    // everything the test triggers.
    events.attach(*app);
    app->state().config.with([&](config::Config& c) {
      c.modelsDir = (t.home() / "models").string();
      c.engineDir = engine::default_engine_root_text(*app);
    });
  }
  void installed(Records records) {
    // Replaces the whole record map instead of merging into it; kinds left out of the argument
    // count as not installed.
    app->state().config.with([&](config::Config& c) { c.enginePackages = std::move(records); });
  }
  void load_model(EngineKind kind) {
    auto instance = std::make_shared<engine::EngineInstance>();
    // The name is built from the type code, giving `model-llama_cpp` for llama. The deferral test
    // removes the instance by that exact name.
    instance->model_name = "model-" + std::string(engine::engine_type_code(kind));
    instance->kind = kind;
    engine::register_instance(*app, instance);
  }
  void offer_llama(std::int64_t build, int exit_code = 0) {
    // Build 15 becomes version `b15` in `llama-b15.zip`. The program and a new library sit under
    // `bin/` in the archive, so a test can see whether that level is dropped on install. A nonzero
    // exit code makes the program fail its self-test.
    platform.set_policy("llama_cpp", "b" + std::to_string(build), build, "llama-server",
                        {{"llama-b" + std::to_string(build) + ".zip",
                          archive_bytes(ArchiveFormat::zip, {version_program("bin/llama-server", exit_code),
                                                             ArchiveEntry::file("bin/libnew.so", "new")})}});
  }
  core::Result<void> update(const std::string& type) { return *t.run(boxed(download::update_engine(*app, type))); }
  // Runs one complete check and waits for it, so logs, events and records can be inspected
  // straight afterwards.
  void check() { t.run(done_flag(download::check_engine_updates(*app))); }
  config::Config config() { return app->state().config.get(); }

  TestApp t;
  testing_support::PackagePlatform platform;
  // Depends on the two members above it, so the declaration order matters for both construction
  // and destruction.
  std::unique_ptr<state::App> app = testing_support::make_platform_app(t, platform);
  testing_support::EventRecorder events;
  LogCapture logs;
  const fs::path root = t.app().folders().local / "bin";
};

TEST_F(UpgradeTest, CheckUpgradesAnOutdatedLlamaKeepingWhatItsPackageDidNotBring) {
  installed({{"llama_cpp", {"b12", 12}}});
  write_file(root / "llama" / "llama-server", "old");
  // This library is missing from the offered archive, so it shows whether an upgrade merges into
  // the folder or replaces it. The program file exists on both sides and shows which copy wins.
  write_file(root / "llama" / "libold.so", "old");
  offer_llama(15);

  check();
  EXPECT_TRUE(logs.contains("引擎 llama_cpp 自动升级: 12 → build_no=15 (b15)"));
  // As the install does: the package's files win, the others stay.
  EXPECT_EQ(read_file(root / "llama" / "libold.so"), "old");
  EXPECT_EQ(read_file(root / "llama" / "libnew.so"), "new");
  EXPECT_NE(read_file(root / "llama" / "llama-server"), "old");
  // The archive's `bin/` level is gone: `bin/llama-server` was installed as `llama/llama-server`,
  // and the temporary extraction folder was cleaned up too.
  EXPECT_FALSE(fs::exists(root / "llama" / "bin"));
  EXPECT_FALSE(fs::exists(root / "_extract_tmp_llama_cpp"));
  EXPECT_EQ(config().enginePackages->at("llama_cpp"), (config::EnginePackageRecord{"b15", 15}));
  // The older build field has to move together with the record, since other code may still read
  // it.
  EXPECT_EQ(config().engineBuildNo, 15);
  const auto upgraded = events.payloads("engine-upgraded");
  // Guards the index below; a second event for the same upgrade would also fail here.
  ASSERT_EQ(upgraded.size(), 1u);
  EXPECT_EQ(upgraded[0].dump(), R"({"buildNo":15,"engineType":"llama_cpp","version":"b15"})");
  // The automatic check works quietly and sends no download progress, even though it did fetch a
  // package.
  EXPECT_TRUE(events.payloads("download-progress").empty());
  EXPECT_TRUE(logs.contains("引擎 llama_cpp 已升级到 b15 (build_no=15)"));
}

TEST_F(UpgradeTest, ALowerBuildAlsoCountsAsAnUpdate) {
  installed({{"llama_cpp", {"b20", 20}}});
  // The comparison is for a different build, not a higher one: with 20 recorded and 15 offered,
  // the check installs 15, which lets the platform roll a build back.
  offer_llama(15);
  check();
  EXPECT_EQ(config().enginePackages->at("llama_cpp").buildNo, 15);
}

TEST_F(UpgradeTest, WhileAModelOfTheKindIsLoadedTheUpgradeWaits) {
  installed({{"llama_cpp", {"b12", 12}}});
  write_file(root / "llama" / "llama-server", "old");
  offer_llama(15);
  // Has to be registered before the check, which looks for running instances when it decides
  // whether to install or postpone.
  load_model(EngineKind::llama);

  check();
  EXPECT_TRUE(logs.contains("引擎 llama_cpp 运行中，升级延后到节点停止后 (12 → b15)"));
  EXPECT_TRUE(app->state().engine_upgrade_deferred.load());
  EXPECT_EQ(read_file(root / "llama" / "llama-server"), "old");
  // The upgrade is postponed before any package is requested, so waiting costs no download and
  // leaves files and record as they were.
  EXPECT_TRUE(platform.request_lines("/pkg/").empty());
  EXPECT_EQ(config().enginePackages->at("llama_cpp").buildNo, 12);

  // The node-offline path takes the flag and runs the check again.
  engine::remove_instance(*app, "model-llama_cpp");
  // Taking the flag also clears it. The instance is removed first, because a check with the model
  // still loaded would postpone the upgrade and raise the flag again.
  ASSERT_TRUE(state::take_flag(app->state().engine_upgrade_deferred));
  check();
  EXPECT_EQ(config().enginePackages->at("llama_cpp").buildNo, 15);
  EXPECT_FALSE(app->state().engine_upgrade_deferred.load());
}

TEST_F(UpgradeTest, CheckSkipsWhatItNeedNotOrCannotDo) {
  app->state().config.with([&](config::Config& c) { c.engineDir = (t.home() / "my-engines").string(); });
  // Each record reaches a different way out: llama stops at the custom folder, sd_cpp at the
  // platform's error reply, and crispasr_cpp at an offer equal to its recorded build 20.
  installed({{"llama_cpp", {"b12", 12}}, {"sd_cpp", {"v", 1}}, {"crispasr_cpp", {"0.2.0", 20}}});
  offer_llama(15);
  platform.set_policy_reply("sd_cpp", R"({"code":503,"message":"维护中"})");
  platform.set_policy("crispasr_cpp", "0.2.0", 20, "crispasr", {{"asr.tgz", "never fetched"}});
  platform.set_policy("audio_cpp", "0.3.1", 31, "audiocpp_server", {{"a.zip", "never fetched"}});  // not installed

  check();
  EXPECT_TRUE(logs.contains("引擎目录为用户自选，跳过 llama 自动升级"));
  EXPECT_TRUE(logs.contains("引擎 sd_cpp 升级检查跳过: 维护中"));
  EXPECT_TRUE(platform.request_lines("/pkg/").empty());
  // For llama in a custom folder and for a kind without a record, the check stops before it even
  // asks the platform for a policy.
  EXPECT_TRUE(platform.request_lines("/supplier-client/engine-package/policy?engineType=llama_cpp").empty());
  EXPECT_TRUE(platform.request_lines("/supplier-client/engine-package/policy?engineType=audio_cpp").empty());
  EXPECT_TRUE(events.payloads("engine-upgraded").empty());
}

TEST_F(UpgradeTest, AFailedSelfTestKeepsTheOldEngineAndItsRecord) {
  installed({{"llama_cpp", {"b12", 12}}});
  write_file(root / "llama" / "llama-server", "old");
  write_file(root / "llama" / "libold.so", "old");
  // The program exits with code 3, and the same number appears in the log line as `Some(3)`. The
  // returned error is the shorter text without the code.
  offer_llama(15, 3);
  auto done = update("llama_cpp");
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().text, "引擎升级自检失败");
  EXPECT_TRUE(logs.contains("引擎升级自检失败: llama-server --version 异常退出（code=Some(3)），安装可能损坏"));
  EXPECT_EQ(config().enginePackages->at("llama_cpp"), (config::EnginePackageRecord{"b12", 12}));
  // After the failure the folder looks as if nothing had been tried: old program, old library, no
  // new library, no extraction folder and the record still at 12.
  EXPECT_EQ(read_file(root / "llama" / "llama-server"), "old");
  EXPECT_EQ(read_file(root / "llama" / "libold.so"), "old");
  EXPECT_FALSE(fs::exists(root / "llama" / "libnew.so"));
  EXPECT_FALSE(fs::exists(root / "_extract_tmp_llama_cpp"));
  EXPECT_TRUE(events.payloads("engine-upgraded").empty());

  // The next check tries again and a good build goes in.
  offer_llama(16);
  check();
  EXPECT_EQ(config().enginePackages->at("llama_cpp").buildNo, 16);
  EXPECT_EQ(read_file(root / "llama" / "libold.so"), "old");
}

TEST_F(UpgradeTest, AFailedSelfTestWithoutAnOldEngineForgetsTheRecord) {
  installed({{"llama_cpp", {"b12", 12}}});
  // The record claims build 12, but no files exist. With nothing to fall back on, the failed
  // self-test drops the record and the build field instead of keeping them.
  offer_llama(15, 3);
  ASSERT_FALSE(update("llama_cpp"));
  EXPECT_EQ(config().enginePackages->count("llama_cpp"), 0u);
  EXPECT_EQ(config().engineBuildNo, std::nullopt);
  EXPECT_FALSE(fs::exists(root / "llama"));

  // Without a record the check leaves the kind alone until it is installed again.
  offer_llama(16);
  check();
  EXPECT_TRUE(events.payloads("engine-upgraded").empty());
}

TEST_F(UpgradeTest, UpdateCommandRefusals) {
  EXPECT_EQ(update("foo").error().text, "未知引擎类型: foo");
  // A valid package is on offer, so the refusal below can come only from the loaded model. Unlike
  // the automatic check, the command reports an error rather than postponing.
  platform.set_policy("sd_cpp", "v", 2, "sd-cli", {{"sd.zip", archive_bytes(ArchiveFormat::zip, {version_program("sd-cli")})}});
  load_model(EngineKind::sd_cpp);
  EXPECT_EQ(update("sd_cpp").error().text, "该引擎有模型正在运行，请先卸载对应模型");
  EXPECT_FALSE(fs::exists(root / "sd_cpp"));
}

TEST_F(UpgradeTest, UpdateInstallsAKindThatWasNotInstalledAndTakesTheUsersFolder) {
  const fs::path mine = t.home() / "my-engines";
  // The explicit command installs into the user's folder, whereas the automatic check leaves llama
  // alone in such a folder.
  app->state().config.with([&](config::Config& c) { c.engineDir = mine.string(); });
  platform.set_policy("audio_cpp", "0.3.1", 31, "audiocpp_server",
                      {{"a.zip", archive_bytes(ArchiveFormat::zip, {version_program("audiocpp/audiocpp_server"),
                                                                    ArchiveEntry::file("other-top-level", "x")})}});
  ASSERT_TRUE(update("audio_cpp"));
  EXPECT_TRUE(fs::exists(mine / "audiocpp" / "audiocpp_server"));
  // The program was found in `audiocpp/`, and just that folder's content is installed; a file
  // beside it at the top of the archive is left out.
  EXPECT_FALSE(fs::exists(mine / "audiocpp" / "other-top-level"));
  EXPECT_EQ(config().enginePackages->at("audio_cpp").buildNo, 31);
}

TEST_F(UpgradeTest, AnEmptyPackageListChangesNothing) {
  installed({{"sd_cpp", {"v", 1}}});
  write_file(root / "sd_cpp" / "sd-cli", "old");
  platform.set_policy("sd_cpp", "v2", 2, "sd-cli", {});
  // An offer without packages counts as success but installs nothing, so the record must stay at 1
  // even though the policy names build 2.
  ASSERT_TRUE(update("sd_cpp"));
  EXPECT_EQ(read_file(root / "sd_cpp" / "sd-cli"), "old");
  EXPECT_EQ(config().enginePackages->at("sd_cpp").buildNo, 1);
  EXPECT_TRUE(events.payloads("engine-upgraded").empty());
}

TEST_F(UpgradeTest, AMissingProgramKeepsTheOldRecord) {
  installed({{"sd_cpp", {"v", 1}}});
  // The archive holds just a readme, so the program is not found after extraction. The record
  // survives although no engine files exist, unlike after a failed self-test.
  platform.set_policy("sd_cpp", "v2", 2, "sd-cli", {{"sd.zip", archive_bytes(ArchiveFormat::zip, {ArchiveEntry::file("README", "r")})}});
  auto done = update("sd_cpp");
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().text, "包内未找到 sd-cli，请检查包内容");
  EXPECT_EQ(config().enginePackages->at("sd_cpp").buildNo, 1);
  EXPECT_FALSE(fs::exists(root / "_extract_tmp_sd_cpp"));
}

}  // namespace
