/*
 * Runs the engine status listing and engine deletion against a temporary app wired to a test
 * package platform. A test sets up what the two functions look at: records in the configuration,
 * files under the local `bin` folder, registered instances and the platform's offers. It then
 * reads the status rows, or deletes a kind and looks at the disk, the configuration and the log.
 * Rows are addressed by position, so the order fixed in the first test carries over to the others.
 */
#include "download/statuses.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "config/config.h"
#include "core/fs.h"
#include "engine/engine_dir.h"
#include "download/package_platform.h"
#include "engine/engine.h"
#include "support/test_support.h"

namespace {

using testing_support::boxed;

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using engine::EngineKind;
using testing_support::LogCapture;
using testing_support::TestApp;
using testing_support::write_file;

using Records = std::map<std::string, config::EnginePackageRecord>;

class StatusesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    app->state().config.with([&](config::Config& c) {
      // The models folder lies in the temporary home, and the engine folder starts as the default
      // root in its exact default spelling, which the auto-managed flag of the llama row depends
      // on.
      c.modelsDir = (t.home() / "models").string();
      c.engineDir = engine::default_engine_root_text(*app);
    });
  }
  void set_engine_dir(std::string dir) {
    app->state().config.with([&](config::Config& c) { c.engineDir = std::move(dir); });
  }
  // Waits for the coroutine to finish; the dereference takes the value out of the wrapper that
  // `boxed` puts around it. A test that has to act while the coroutine is still pending cannot use
  // this helper.
  nlohmann::ordered_json statuses() { return *t.run(boxed(download::get_engine_statuses(*app))); }
  core::Result<void> remove(const std::string& type) { return *t.run(boxed(download::delete_engine(*app, type))); }

  TestApp t;
  testing_support::PackagePlatform platform;
  // Built from `t` and `platform`, so it must be declared after them: members are initialised in
  // declaration order and destroyed in reverse, which also makes the app go away before what it
  // uses.
  std::unique_ptr<state::App> app = testing_support::make_platform_app(t, platform);
  LogCapture logs;
  const fs::path root = t.app().folders().local / "bin";
};

TEST_F(StatusesTest, NothingInstalledAndNoPlatform) {
  state::Settings offline = state::Settings::built_in();
  // With no platform to answer at this address, the offer is unknown. The rows must still come
  // back, with null in the latest version and build fields instead of an error.
  offline.api_base = "http://127.0.0.1:1";
  state::App unreachable(t.runtime(), offline, t.app().folders());
  unreachable.state().gpu_info_cache.set(state::GpuInfo::cpu_only());
  unreachable.state().config.with([](config::Config& c) { c.engineDir = ""; });
  const auto rows = *t.run(boxed(download::get_engine_statuses(unreachable)));

  // These three arrays run in parallel, and their index is the row position: 0 is llama, 2 is
  // RapidOCR, 3 is CrispASR and 4 is StableDiffusion. Reordering the rows breaks the fixed indexes
  // in the later tests.
  const char* types[] = {"llama_cpp", "audio_cpp", "rapidocr_onnx", "crispasr_cpp", "sd_cpp"};
  const char* names[] = {"llama.cpp", "audio.cpp", "RapidOCR", "CrispASR", "StableDiffusion"};
  const char* programs[] = {"llama/llama-server", "audiocpp/audiocpp_server", "rapidocr/python/bin/python3",
                            "crispasr/crispasr", "sd_cpp/sd-cli"};
  // Stops the test on a wrong count, because the loop indexes rows 0 to 4 without checking.
  ASSERT_EQ(rows.size(), 5u);
  for (std::size_t i = 0; i < 5; ++i) {
    SCOPED_TRACE(types[i]);
    const auto& r = rows[i];
    std::vector<std::string> keys;
    // The rows are ordered JSON, so collecting the keys in iteration order checks their sequence
    // as well as their presence.
    for (const auto& [k, v] : r.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"engineType", "displayName", "installed", "version", "buildNo",
                                              "latestVersion", "latestBuildNo", "path", "autoManaged", "running"}));
    EXPECT_EQ(r["engineType"], types[i]);
    EXPECT_EQ(r["displayName"], names[i]);
    EXPECT_EQ(r["installed"], false);
    for (const char* k : {"version", "buildNo", "latestVersion", "latestBuildNo"}) EXPECT_TRUE(r[k].is_null()) << k;
    EXPECT_EQ(r["path"], (root / programs[i]).string());
    EXPECT_EQ(r["autoManaged"], true);
    EXPECT_EQ(r["running"], false);
  }
}

TEST_F(StatusesTest, ShowsRecordsFilesTheOfferAndWhatRuns) {
  app->state().config.with([](config::Config& c) {
    // This kind gets a record but no files, while llama gets its version through the two older
    // fields and has no record. Together they show that version and installed state come from
    // different sources.
    c.enginePackages = Records{{"sd_cpp", {"master-400", 400}}};
    c.engineVersion = "b12";
    c.engineBuildNo = 12;
  });
  write_file(root / "llama" / "llama-server", "exe");
  // No record is written for this kind, so row 2 reports installed purely because the program file
  // exists.
  write_file(root / "rapidocr" / "python" / "bin" / "python3", "exe");
  // The offer has an empty package list, yet its version and build still show up as the latest
  // ones: the record says 400 and the offer 412.
  platform.set_policy("sd_cpp", "master-412", 412, "sd-cli", {});
  auto instance = std::make_shared<engine::EngineInstance>();
  instance->model_name = "image";
  // The running flag follows the kind of a registered instance, so row 4 turns true while row 3
  // stays false.
  instance->kind = EngineKind::sd_cpp;
  engine::register_instance(*app, instance);

  const auto rows = statuses();
  EXPECT_EQ(rows[0]["version"], "b12");  // llama from the legacy fields
  EXPECT_EQ(rows[0]["buildNo"], 12);
  EXPECT_EQ(rows[0]["installed"], true);
  EXPECT_EQ(rows[2]["installed"], true);
  EXPECT_EQ(rows[4]["installed"], false);  // record without files
  EXPECT_EQ(rows[4]["version"], "master-400");
  EXPECT_EQ(rows[4]["latestVersion"], "master-412");
  EXPECT_EQ(rows[4]["latestBuildNo"], 412);
  EXPECT_EQ(rows[4]["running"], true);
  EXPECT_EQ(rows[3]["running"], false);
}

TEST_F(StatusesTest, LegacyLlamaFieldsCountOnlyTogether) {
  app->state().config.with([](config::Config& c) {
    c.engineVersion = "b12";
    // A version without a build number is treated as no version: the row shows null for both
    // instead of a half-filled pair.
    c.engineBuildNo = std::nullopt;
  });
  const auto rows = statuses();
  EXPECT_TRUE(rows[0]["version"].is_null());
  EXPECT_TRUE(rows[0]["buildNo"].is_null());
}

TEST_F(StatusesTest, LlamaIsAutoManagedOnlyInTheDefaultFolderSpelledExactly) {
  const std::string standard = engine::default_engine_root_text(*app);
  const struct {
    std::string dir;
    // The folder is compared as text, not as a path. Adding a slash to the default root names the
    // same folder but already counts as the user's own choice.
    bool auto_managed;
  } cases[] = {{"", true}, {standard, true}, {standard + "/", false}, {t.home().path().string() + "/mine", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dir);
    set_engine_dir(c.dir);
    const auto rows = statuses();
    EXPECT_EQ(rows[0]["autoManaged"], c.auto_managed);
    // The custom folder affects just the llama row; the other four kinds stay auto-managed in each
    // case.
    for (std::size_t i = 1; i < 5; ++i) EXPECT_EQ(rows[i]["autoManaged"], true);
  }
}

TEST_F(StatusesTest, DeleteRemovesTheFolderAndRecordButNotPartialDownloads) {
  app->state().config.with([](config::Config& c) {
    c.enginePackages = Records{{"llama_cpp", {"b12", 12}}};
    c.engineVersion = "b12";
    c.engineBuildNo = 12;
  });
  write_file(root / "llama" / "llama-server", "exe");
  // The partial download and its address file lie beside the `llama` folder, not inside it, so
  // removing that folder leaves them alone.
  write_file(root / "llama_cpp.llama.zip.part", "partial");
  write_file(root / "llama_cpp.llama.zip.part.url", "http://127.0.0.1/llama.zip");
  write_file(root / "sd_cpp" / "sd-cli", "other kind");

  ASSERT_TRUE(remove("llama_cpp"));
  EXPECT_FALSE(fs::exists(root / "llama"));
  EXPECT_TRUE(fs::exists(root / "llama_cpp.llama.zip.part"));
  EXPECT_TRUE(fs::exists(root / "llama_cpp.llama.zip.part.url"));
  EXPECT_TRUE(fs::exists(root / "sd_cpp" / "sd-cli"));
  const auto c = app->state().config.get();
  // The llama record was the sole entry, so the map ends up empty but still present. The older
  // version field is cleared with it, otherwise llama would still show a version.
  EXPECT_TRUE(c.enginePackages->empty());
  EXPECT_EQ(c.engineVersion, std::nullopt);
  EXPECT_TRUE(logs.contains("引擎已删除: llama_cpp (\"" + (root / "llama").string() + "\")"));
  EXPECT_EQ(statuses()[0]["installed"], false);
}

TEST_F(StatusesTest, DeleteOfANeverInstalledKindSavesTheConfiguration) {
  // Deleting a kind that has neither a folder nor a record is a success, and the configuration
  // file exists afterwards.
  ASSERT_TRUE(remove("audio_cpp"));
  EXPECT_TRUE(fs::exists(config::config_path(app->folders())));
}

TEST_F(StatusesTest, DeleteRefusals) {
  // The type has to match in full: the known code is `sd_cpp`, and its beginning alone is refused
  // as unknown.
  EXPECT_EQ(remove("sd").error().text, "未知引擎类型: sd");
  app->state().config.with([](config::Config& c) { c.enginePackages = Records{{"sd_cpp", {"v", 1}}}; });
  write_file(root / "sd_cpp" / "sd-cli", "exe");
  auto instance = std::make_shared<engine::EngineInstance>();
  instance->model_name = "image";
  instance->kind = EngineKind::sd_cpp;
  engine::register_instance(*app, instance);
  // The running check comes before any removal, so a refused deletion leaves both the program file
  // and the record in place.
  EXPECT_EQ(remove("sd_cpp").error().text, "该引擎有模型正在运行，请先卸载对应模型");
  EXPECT_TRUE(fs::exists(root / "sd_cpp" / "sd-cli"));
  EXPECT_EQ(app->state().config.get().enginePackages->count("sd_cpp"), 1u);
}

TEST_F(StatusesTest, DeleteWaitsForAnInstallOfTheKindInProgress) {
  write_file(root / "sd_cpp" / "sd-cli", "exe");
  // Stands in for an install by holding the lock of this kind. Deletion takes the same lock, so it
  // cannot go on until the lock is released.
  auto held = engine::engine_kind_lock(*app, EngineKind::sd_cpp).try_lock();
  ASSERT_TRUE(held);
  // Started through a future because the test thread must stay free to release the lock; waiting
  // for the result here would block forever.
  auto future = boost::asio::co_spawn(t.runtime().context(), boxed(download::delete_engine(*app, "sd_cpp")),
                                      boost::asio::use_future);
  EXPECT_EQ(future.wait_for(200ms), std::future_status::timeout);
  EXPECT_TRUE(fs::exists(root / "sd_cpp" / "sd-cli"));
  held->release();
  // The bounded wait comes before `get()`, which has no time limit and would hang the test if the
  // deletion never resumed.
  ASSERT_EQ(future.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(*future.get());
  EXPECT_FALSE(fs::exists(root / "sd_cpp"));
}

}  // namespace
