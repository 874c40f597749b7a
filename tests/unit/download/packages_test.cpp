/*
 * Checks where engines are installed, how the installed build of each engine kind is remembered,
 * and how the package policy is requested and read. The record tests change the configuration in
 * memory and then compare it with the file read back from disk. The policy tests run the real
 * request against a loopback platform, first working out the backend and then asking for the
 * policy with it. Llama is the special case throughout: it has older single-value fields besides
 * its entry in the package map, and the two must stay in step.
 */
#include "download/packages.h"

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
using engine::EngineKind;
using testing_support::read_file;
using testing_support::TempDir;
using testing_support::TestApp;
using testing_support::write_file;

// Fills only the two fields that recording a package is checked for; the rest keep their defaults.
download::EnginePackagePolicy policy_of(std::string version, std::int64_t build_no) {
  download::EnginePackagePolicy p;
  p.version = std::move(version);
  p.buildNo = build_no;
  return p;
}

// The flag tells a folder the user set from the built-in default, and each case checks it together
// with the path.
TEST(EngineRootDir, IsEngineDirAsStoredElseTheDefaultBin) {
  TestApp t;
  const struct {
    std::string engine_dir;
    fs::path want;
    bool user_chosen;
  } cases[] = {
      {"", t.app().folders().local / "bin", false},
      {"/srv/engines", "/srv/engines", true},
      {" ", " ", true},  // not trimmed
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.engine_dir);
    t.state().config.with([&](config::Config& cfg) { cfg.engineDir = c.engine_dir; });
    const auto root = engine::engine_root_dir(t.app());
    EXPECT_EQ(root.dir, c.want);
    EXPECT_EQ(root.user_chosen, c.user_chosen);
  }
}

TEST(EnsureLlamaDir, MakesARealFolderAndKeepsWhatStoodThere) {
  {
    SCOPED_TRACE("missing, with missing parents");
    TempDir dir;
    ASSERT_TRUE(config::ensure_llama_dir(dir / "a" / "bin" / "llama"));
    EXPECT_TRUE(fs::is_directory(dir / "a" / "bin" / "llama"));
  }
  {
    SCOPED_TRACE("existing folder untouched");
    TempDir dir;
    write_file(dir / "llama" / "llama-server", "exe");
    ASSERT_TRUE(config::ensure_llama_dir(dir / "llama"));
    EXPECT_EQ(read_file(dir / "llama" / "llama-server"), "exe");
  }
  {
    SCOPED_TRACE("plain file");
    TempDir dir;
    // A file sits where the folder must be. It ends up inside the new folder under its old name,
    // as llama/llama, so a former single binary is not lost.
    write_file(dir / "llama", "old binary");
    ASSERT_TRUE(config::ensure_llama_dir(dir / "llama"));
    EXPECT_EQ(read_file(dir / "llama" / "llama"), "old binary");
    // symlink_status looks at the entry itself, so even a dangling link under the stash name would
    // count as a leftover.
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "llama_legacy_stash")));
  }
  {
    SCOPED_TRACE("link to a folder elsewhere: moved inside, never written through");
    TempDir dir;
    fs::create_directories(dir / "elsewhere");
    fs::create_directory_symlink(dir / "elsewhere", dir / "llama");
    ASSERT_TRUE(config::ensure_llama_dir(dir / "llama"));
    EXPECT_FALSE(fs::is_symlink(dir / "llama"));
    EXPECT_TRUE(fs::is_directory(dir / "llama"));
    // The link is kept as an entry in the new real folder, and `elsewhere` is no longer reached
    // through the `llama` path itself.
    EXPECT_TRUE(fs::is_symlink(dir / "llama" / "llama"));
  }
}

// set_config puts the package map and the legacy pair into a known state before each step.
// config() shows the live value, while saved() parses the file on disk and is empty when that file
// cannot be read, so a test can tell a change in memory from one that was written.
class PackageRecordTest : public ::testing::Test {
 protected:
  void set_config(std::optional<std::map<std::string, config::EnginePackageRecord>> packages,
                  std::optional<std::int64_t> legacy_build, std::optional<std::string> legacy_version) {
    t.state().config.with([&](config::Config& c) {
      c.modelsDir = "/m";
      c.enginePackages = std::move(packages);
      c.engineBuildNo = legacy_build;
      c.engineVersion = std::move(legacy_version);
    });
  }
  config::Config config() { return t.state().config.get(); }
  std::optional<config::Config> saved() {
    auto text = core::read_file(config::config_path(t.app().folders()));
    if (!text) return std::nullopt;
    return config::parse_config(*text);
  }
  TestApp t;
};

// The lookup goes to the kind's own record first. The legacy number is a fallback for llama alone:
// with 12 there and no records, llama reports 12 and audiocpp reports nothing. With a record of
// 30, llama reports 30.
TEST_F(PackageRecordTest, InstalledBuildPrefersTheRecordOverTheLegacyField) {
  const struct {
    const char* what;
    std::optional<std::map<std::string, config::EnginePackageRecord>> packages;
    std::optional<std::int64_t> legacy;
    EngineKind kind;
    std::optional<std::int64_t> want;
  } cases[] = {
      {"legacy only, llama", std::nullopt, 12, EngineKind::llama, 12},
      {"legacy only, audiocpp", std::nullopt, 12, EngineKind::audiocpp, std::nullopt},
      {"empty map", std::map<std::string, config::EnginePackageRecord>{}, 12, EngineKind::llama, 12},
      {"record wins", std::map<std::string, config::EnginePackageRecord>{{"llama_cpp", {"b30", 30}}}, 12,
       EngineKind::llama, 30},
      {"record of another kind", std::map<std::string, config::EnginePackageRecord>{{"sd_cpp", {"v", 4}}},
       std::nullopt, EngineKind::llama, std::nullopt},
      {"sd record", std::map<std::string, config::EnginePackageRecord>{{"sd_cpp", {"v", 4}}}, 12,
       EngineKind::sd_cpp, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    set_config(c.packages, c.legacy, std::nullopt);
    EXPECT_EQ(download::installed_engine_build_no(t.app(), c.kind), c.want);
  }
}

TEST_F(PackageRecordTest, RecordingLlamaAlsoSetsTheLegacyFieldsAndSaves) {
  set_config(std::nullopt, std::nullopt, std::nullopt);
  download::record_engine_package(t.app(), EngineKind::llama, policy_of("b5000", 7));
  // The same checks run on the live configuration and on the saved file, since an update that
  // reached only one of them would be undone or missed after a restart.
  for (const auto& c : {config(), *saved()}) {
    ASSERT_TRUE(c.enginePackages);
    EXPECT_EQ(c.enginePackages->at("llama_cpp"), (config::EnginePackageRecord{"b5000", 7}));
    EXPECT_EQ(c.engineBuildNo, 7);
    EXPECT_EQ(c.engineVersion, "b5000");
  }
}

// The legacy pair describes llama, so recording sd_cpp build 412 must leave it at 12 and `b12`.
TEST_F(PackageRecordTest, RecordingAnotherKindLeavesTheLegacyFields) {
  set_config(std::nullopt, 12, std::string("b12"));
  download::record_engine_package(t.app(), EngineKind::sd_cpp, policy_of("master-412", 412));
  const auto c = *saved();
  EXPECT_EQ(c.enginePackages->at("sd_cpp"), (config::EnginePackageRecord{"master-412", 412}));
  EXPECT_EQ(c.engineBuildNo, 12);
  EXPECT_EQ(c.engineVersion, "b12");
}

TEST_F(PackageRecordTest, ForgettingWritesTheFileEvenWithoutARecord) {
  set_config(std::map<std::string, config::EnginePackageRecord>{{"sd_cpp", {"v", 4}}}, 12, std::string("b12"));
  // There is no audiocpp entry to remove, yet the file must exist afterwards. The legacy fields
  // survive because they belong to another kind.
  download::forget_engine_package(t.app(), EngineKind::audiocpp);
  ASSERT_TRUE(saved());
  EXPECT_EQ(saved()->engineBuildNo, 12);

  download::forget_engine_package(t.app(), EngineKind::llama);  // no llama record: legacy fields go anyway
  download::forget_engine_package(t.app(), EngineKind::sd_cpp);
  const auto c = *saved();
  ASSERT_TRUE(c.enginePackages);  // stays present, empty
  EXPECT_TRUE(c.enginePackages->empty());
  EXPECT_EQ(c.engineBuildNo, std::nullopt);
  EXPECT_EQ(c.engineVersion, std::nullopt);
}

// The answer is per kind: a registered llama instance must not make sd_cpp count as running, or
// the other way round.
TEST(IsEngineRunning, CountsRegisteredInstancesOfTheKind) {
  TestApp t;
  auto add = [&](std::string name, EngineKind kind) {
    auto instance = std::make_shared<engine::EngineInstance>();
    instance->model_name = std::move(name);
    instance->kind = kind;
    engine::register_instance(t.app(), instance);
  };
  EXPECT_FALSE(download::is_engine_running(t.app(), EngineKind::llama));
  add("chat", EngineKind::llama);
  EXPECT_TRUE(download::is_engine_running(t.app(), EngineKind::llama));
  EXPECT_FALSE(download::is_engine_running(t.app(), EngineKind::sd_cpp));
  add("image", EngineKind::sd_cpp);
  EXPECT_TRUE(download::is_engine_running(t.app(), EngineKind::sd_cpp));
}

// The members are built in order: the app needs the runtime from `t` and the address of
// `platform`, so it comes last and is destroyed first.
class PolicyFetchTest : public ::testing::Test {
 protected:
  core::Result<download::EnginePackagePolicy> fetch(EngineKind kind, state::App* on = nullptr) {
    state::App& a = on ? *on : *app;
    // The coroutine reaches its captures through this lambda object, so the lambda is kept in a
    // named variable that lives until run has finished the task.
    auto task = [&]() -> core::Task<core::Result<download::EnginePackagePolicy>> {
      const std::string backend = co_await download::package_backend(a, kind);
      co_return co_await download::fetch_engine_package_policy(a, kind, backend);
    };
    return *t.run(boxed(task()));
  }
  TestApp t;
  testing_support::PackagePlatform platform;
  std::unique_ptr<state::App> app = testing_support::make_platform_app(t, platform);
};

TEST_F(PolicyFetchTest, AsksForThisMachineAndItsBackend) {
  // Starts from the CPU-only record and changes just the backend, so the `cuda` in the query below
  // can only come from this cached value. CudaV12 is sent without its version.
  state::GpuInfo cuda = state::GpuInfo::cpu_only();
  cuda.backend = state::GpuBackend::CudaV12;
  app->state().gpu_info_cache.set(cuda);
  platform.set_policy("llama_cpp", "b5000", 5000, "llama-server", {{"llama.zip", "zip bytes"}});
  auto policy = fetch(EngineKind::llama);
  ASSERT_TRUE(policy) << policy.error().text;
  EXPECT_EQ(policy->version, "b5000");
  EXPECT_EQ(policy->buildNo, 5000);
  ASSERT_EQ(policy->packages.size(), 1u);
  EXPECT_EQ(policy->packages[0].sha256, testing_support::sha256_hex("zip bytes"));
  // back() picks the latest policy request. The whole line is compared, so parameter order counts,
  // and the fixed linux and x64 values tie the test to a build for that platform.
  EXPECT_EQ(platform.request_lines("/supplier-client/engine-package/policy").back(),
            "GET /supplier-client/engine-package/policy?engineType=llama_cpp&platform=linux&arch=x64&backend=cuda "
            "HTTP/1.1");
}

TEST_F(PolicyFetchTest, OcrAsksForAnyBackendWithoutGpuDetection) {
  // An empty cache would make a GPU lookup necessary if the backend mattered. That it is still
  // empty at the end shows that no detection result was stored.
  app->state().gpu_info_cache.set(std::nullopt);
  (void)fetch(EngineKind::rapidocr);
  // No policy is set up, so the fetch result is dropped and only the request is examined. The
  // space after `any` marks the end of the query, so a longer value would not match.
  EXPECT_NE(platform.request_lines("/supplier-client").back().find("engineType=rapidocr_onnx&platform=linux&arch=x64&backend=any "),
            std::string::npos);
  EXPECT_FALSE(app->state().gpu_info_cache.get());
}

// Code 0 with null data means there is no package for this device. For another code the platform's
// own message is passed on unchanged, and the general text appears only when the message is
// missing. The last two replies lack a required field, buildNo in one and downloadUrl in the
// other, and both end as parse failures.
TEST_F(PolicyFetchTest, ErrorsByOutcome) {
  const struct {
    const char* reply;
    const char* want;
  } cases[] = {
      {R"({"code":0,"message":"ok","data":null})", "当前设备无预置的推理引擎包，请在设置中手动安装"},
      {R"({"code":500})", "获取引擎包策略失败"},
      {R"({"code":500,"message":"引擎包维护中"})", "引擎包维护中"},
      {R"({"code":500,"message":""})", ""},
      {R"({"code":0,"data":{"version":"v","exeName":"x","packages":[]}})",
       "获取引擎包策略失败: 响应解析失败: error decoding response body"},
      {R"({"code":0,"data":{"version":"v","buildNo":1,"exeName":"x","packages":[{"fileName":"a.zip"}]}})",
       "获取引擎包策略失败: 响应解析失败: error decoding response body"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    platform.set_policy_reply("sd_cpp", c.reply);
    auto policy = fetch(EngineKind::sd_cpp);
    ASSERT_FALSE(policy);
    EXPECT_EQ(policy.error().text, c.want);
  }
}

TEST_F(PolicyFetchTest, AnEmptyPackageListIsAPolicy) {
  // With all required fields present, an empty list parses as a valid policy, unlike null data,
  // which is an error.
  platform.set_policy_reply("sd_cpp", R"({"code":0,"data":{"version":"v","buildNo":1,"exeName":"sd-cli","packages":[]}})");
  auto policy = fetch(EngineKind::sd_cpp);
  ASSERT_TRUE(policy);
  EXPECT_TRUE(policy->packages.empty());
}

TEST_F(PolicyFetchTest, WithoutLoginTheRequestFails) {
  // Removing the token after the app was built puts it in the logged-out state. The failure
  // carries the usual fetch prefix followed by the login reason.
  app->state().jwt.set(std::nullopt);
  auto policy = fetch(EngineKind::sd_cpp);
  ASSERT_FALSE(policy);
  EXPECT_EQ(policy.error().text, "获取引擎包策略失败: 未登录");
}

}  // namespace
