/*
 * Exercises engine installation end to end, first the self test alone, then the whole path from
 * package policy to kind folder. A test tells the platform object which policy and archives to
 * serve, calls install(), and then looks at the four places an install leaves traces: the kind
 * folder under root, the scratch folder beside it, the records in the config, and the progress
 * events. The policy has to be set before install() runs, because the install fetches it. The
 * programs in the archives are small scripts that answer the self test.
 */
#include "download/install.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "config/config.h"
#include "core/text.h"
#include "engine/engine_dir.h"
#include "engine/registry.h"
#include "download/package_platform.h"
#include "support/child_process.h"
#include "support/test_support.h"

namespace {

using testing_support::boxed;

namespace fs = std::filesystem;
using namespace std::chrono_literals;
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

// Sets the execute bit as well as the content; a file written with write_file alone cannot be
// started.
void write_script(const fs::path& path, const std::string& body) {
  write_file(path, "#!/bin/sh\n" + body);
  fs::permissions(path, fs::perms(0755));
}

class SelfTest : public ::testing::Test {
 protected:
  // The default limit is far above what the short scripts need, so only a test that passes its own
  // limit runs into it.
  core::Result<void> run(const fs::path& exe, std::chrono::milliseconds limit = 30s) {
    return *t.run(boxed(download::self_test_llama_server(t.app(), exe, limit)));
  }
  TestApp t;
};

TEST_F(SelfTest, PassesOnlyOnExitCodeZero) {
  const fs::path dir = t.home() / "engine";
  // Exits 0 only when the first argument is --version, so the case also proves which argument the
  // self test passes; a different call would end with 9.
  write_script(dir / "good", "[ \"$1\" = --version ] && exit 0\nexit 9\n");
  write_script(dir / "broken", "exit 3\n");
  // $$ is the shell's own process id. A process ended by a signal has no exit code, hence
  // code=None in the expected text, where the script above gives Some(3).
  write_script(dir / "killed", "kill -9 $$\n");
  // Written without the execute bit, so starting it fails before there is an exit code, and the
  // system's text is reported instead.
  write_file(dir / "not-executable", "#!/bin/sh\nexit 0\n");
  const struct {
    const char* program;
    std::optional<std::string> want;  // none: passes
  } cases[] = {
      {"good", std::nullopt},
      {"broken", "llama-server --version 异常退出（code=Some(3)），安装可能损坏"},
      {"killed", "llama-server --version 异常退出（code=None），安装可能损坏"},
      {"not-executable", "Permission denied"},
      {"missing", "No such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program);
    auto tested = run(dir / c.program);
    // An assertion, not an expectation: error() below may be read only when the result really is a
    // failure.
    ASSERT_EQ(static_cast<bool>(tested), !c.want);
    if (c.want) {
      EXPECT_EQ(tested.error().text, *c.want);
    }
  }
}

TEST_F(SelfTest, AProgramThatDoesNotExitInTimeIsKilled) {
  const fs::path dir = t.home() / "engine";
  // The shell writes its process id and then exec replaces it with sleep under the same id, so the
  // file names the very process that has to be killed. Without exec, sleep would be a child with
  // another id.
  write_script(dir / "hangs", "echo $$ > \"$(dirname \"$0\")/pid\"\nexec sleep 30\n");
  const auto started = std::chrono::steady_clock::now();
  auto tested = run(dir / "hangs", 500ms);
  ASSERT_FALSE(tested);
  EXPECT_EQ(tested.error().text, "llama-server --version 30 秒未退出");
  // Well under the 30 seconds of the sleep, so the call cannot simply have waited for the program
  // to end by itself.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  const std::string pid(core::trim_ascii(read_file(dir / "pid")));
  ASSERT_FALSE(pid.empty());
  // The exe link of a process no longer resolves once it has been killed, even if its entry in
  // /proc has not been reaped yet, so this is a stricter test than looking for the directory.
  EXPECT_FALSE(fs::exists("/proc/" + pid + "/exe"));
}

class InstallTest : public ::testing::Test {
 protected:
  // The recorder is attached before a test body runs, so the first event of an install is seen
  // too. The engine directory is set to the default root, which is where the tests look through
  // root.
  void SetUp() override {
    testing_support::use_short_waits();
    events.attach(*app);
    app->state().config.with([&](config::Config& c) {
      c.modelsDir = (t.home() / "models").string();
      c.engineDir = engine::default_engine_root_text(*app);
    });
  }
  core::Result<std::string> install(const std::string& type) {
    return *t.run(boxed(download::download_engine(*app, type)));
  }
  // Reduces the progress events to percent and stage in the order they were sent, so a test can
  // compare sequences.
  std::vector<std::pair<int, std::string>> stages() const {
    std::vector<std::pair<int, std::string>> out;
    for (const auto& p : events.payloads("download-progress")) out.emplace_back(p["percent"], p["stage"]);
    return out;
  }
  config::Config config() { return app->state().config.get(); }

  // The order of these members matters: app is built from t and platform, and root from t, so they
  // have to come later. Destruction runs backwards, which ends the app before the platform and the
  // folders it uses.
  TestApp t;
  testing_support::PackagePlatform platform;
  std::unique_ptr<state::App> app = testing_support::make_platform_app(t, platform);
  testing_support::EventRecorder events;
  LogCapture logs;
  const fs::path root = t.app().folders().local / "bin";
};

TEST_F(InstallTest, UnknownTypeFailsWithoutEvents) {
  auto done = install("llama");
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().text, "未知引擎类型: llama");
  EXPECT_TRUE(events.payloads("download-progress").empty());
}

// Unpacking stops what runs from the kind's folder: a loaded model's engine would die.
TEST_F(InstallTest, AKindWithALoadedModelIsRefusedAndLeftAlone) {
  // The policy and archive are good, so the loaded model registered below is the only reason left
  // for a refusal.
  platform.set_policy("sd_cpp", "v", 2, "sd-cli", {{"sd.zip", archive_bytes(ArchiveFormat::zip, {version_program("sd-cli")})}});
  auto instance = std::make_shared<engine::EngineInstance>();
  instance->model_name = "model-sd";
  instance->kind = EngineKind::sd_cpp;
  engine::register_instance(*app, instance);
  auto done = install("sd_cpp");
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().text, "该引擎有模型正在运行，请先卸载对应模型");
  // The folder did not exist before, so its absence shows that the refusal came before anything
  // was put in place.
  EXPECT_FALSE(fs::exists(root / "sd_cpp"));
  EXPECT_EQ(events.payloads("download-progress").back()["stage"], "error");
}

TEST_F(InstallTest, TwoFilesGiveTheStagesInOrderAndOneKindFolder) {
  platform.set_policy("audio_cpp", "0.3.1", 31, "audiocpp_server",
                      {{"a.zip", archive_bytes(ArchiveFormat::zip, {version_program("audiocpp_server"),
                                                                    ArchiveEntry::file("libaudio.so", "so")})},
                       {"b.tgz", archive_bytes(ArchiveFormat::tar_gz, {ArchiveEntry::file("voices/default.bin", "v")})}});
  // Unlike the llama folder, this one is replaced as a whole, so a file left by the previous
  // version has to disappear. Note that the folder is called audiocpp while the type, the scratch
  // folder and the partial file use audio_cpp.
  write_file(root / "audiocpp" / "stale-from-old-version", "x");

  auto done = install("audio_cpp");
  ASSERT_TRUE(done) << done.error().text;
  const fs::path exe = root / "audiocpp" / "audiocpp_server";
  EXPECT_EQ(*done, exe.string());
  EXPECT_EQ(read_file(root / "audiocpp" / "libaudio.so"), "so");
  EXPECT_EQ(read_file(root / "audiocpp" / "voices" / "default.bin"), "v");
  EXPECT_FALSE(fs::exists(root / "audiocpp" / "stale-from-old-version"));
  EXPECT_FALSE(fs::exists(root / "_extract_tmp_audio_cpp"));
  EXPECT_FALSE(fs::exists(root / "audio_cpp.a.zip.part"));

  // 0 detecting; downloading within 0–44; 90; downloading within 44–88; 90; 95; 100 done.
  const auto s = stages();
  ASSERT_GE(s.size(), 6u);
  EXPECT_EQ(s.front(), std::make_pair(0, std::string("detecting")));
  std::vector<std::pair<int, std::string>> milestones;
  // Counts the files already downloaded: an event of 90 closes one file. The span 0–88 is shared
  // by two files, 88 / 2 = 44, so "downloading" has to stay within 0–44 while band is 0 and within
  // 44–88 after that.
  int band = 0;
  for (std::size_t i = 1; i < s.size(); ++i) {
    if (s[i].second == "downloading") {
      EXPECT_GE(s[i].first, band == 0 ? 0 : 44);
      EXPECT_LE(s[i].first, band == 0 ? 44 : 88);
    } else {
      // Whatever is not "downloading" is kept, so an unexpected stage or a repeated one breaks the
      // comparison below.
      milestones.push_back(s[i]);
      if (s[i].first == 90) ++band;
    }
  }
  // The first 90 belongs to a.zip and the second to b.tgz; 95 and 100 come once for the whole
  // install.
  const std::vector<std::pair<int, std::string>> want = {
      {90, "extracting"}, {90, "extracting"}, {95, "extracting"}, {100, "done"}};
  EXPECT_EQ(milestones, want);
  EXPECT_EQ(events.payloads("download-progress").back(),
            (json{{"engineType", "audio_cpp"}, {"path", exe.string()}, {"percent", 100}, {"stage", "done"}}));
  EXPECT_EQ(config().enginePackages->at("audio_cpp"), (config::EnginePackageRecord{"0.3.1", 31}));
  EXPECT_TRUE(logs.contains("engine package policy: engine=audio_cpp version=0.3.1 packages=2"));
}

TEST_F(InstallTest, LlamaFilesLandFlatBesideWhatTheFolderHolds) {
  // The first archive wraps its files in a llama-b5000 folder and the second does not; both have
  // to end up directly in the llama folder. Both also carry libggml.so, with different content, to
  // show which one wins.
  platform.set_policy("llama_cpp", "b5000", 5000, "llama-server",
                      {{"llama.zip", archive_bytes(ArchiveFormat::zip,
                                                   {version_program("llama-b5000/llama-server"),
                                                    ArchiveEntry::file("llama-b5000/libggml.so", "first")})},
                       {"cudart.zip", archive_bytes(ArchiveFormat::zip, {ArchiveEntry::file("libggml.so", "second"),
                                                                         ArchiveEntry::file("libcudart.so", "rt")})}});
  write_file(root / "llama" / "stale-from-an-older-build.so", "old");
  write_file(root / "llama" / "models" / "my-notes.txt", "mine");
  write_file(root / "llama" / "libggml.so", "the old build's");

  auto done = install("llama_cpp");
  ASSERT_TRUE(done) << done.error().text;
  EXPECT_EQ(read_file(root / "llama" / "stale-from-an-older-build.so"), "old");
  EXPECT_EQ(read_file(root / "llama" / "models" / "my-notes.txt"), "mine");
  // The new package overwrites the file of the old build, but between the two archives the earlier
  // one wins: "first" stays although cudart.zip brings "second".
  EXPECT_EQ(read_file(root / "llama" / "libggml.so"), "first");
  EXPECT_EQ(read_file(root / "llama" / "libcudart.so"), "rt");
  EXPECT_TRUE(fs::exists(root / "llama" / "llama-server"));
  EXPECT_FALSE(fs::exists(root / "llama" / "llama-b5000"));
  EXPECT_FALSE(fs::exists(root / "_extract_tmp_llama_cpp"));
  // For llama the build number and version are also kept in fields of their own, besides the
  // record per engine.
  const auto c = config();
  EXPECT_EQ(c.enginePackages->at("llama_cpp"), (config::EnginePackageRecord{"b5000", 5000}));
  EXPECT_EQ(c.engineBuildNo, 5000);
  EXPECT_EQ(c.engineVersion, "b5000");
}

// A new package is unpacked and tested aside: when it fails, the working
// engine and its record stay exactly as they were.
TEST_F(InstallTest, AFailedReinstallLeavesTheWorkingEngine) {
  // Version v1 has to install first, since the cases below compare against its program and its
  // record.
  platform.set_policy("sd_cpp", "v1", 1, "sd-cli", {{"sd1.zip", archive_bytes(ArchiveFormat::zip, {version_program("sd-cli")})}});
  ASSERT_TRUE(install("sd_cpp"));
  const std::string working = read_file(root / "sd_cpp" / "sd-cli");
  const struct {
    const char* what;
    std::vector<ArchiveEntry> entries;
    std::string want;
  } cases[] = {
      {"the program fails its self test", {version_program("sd-cli", 3), ArchiveEntry::file("new.so", "n")}, "引擎安装自检失败"},
      {"the program is missing", {ArchiveEntry::file("new.so", "n")}, "包内未找到 sd-cli，请检查包内容"},
      {"an entry climbs out", {version_program("sd-cli"), ArchiveEntry::file("../evil", "x")}, "引擎包含有指向包外的路径，已拒绝安装: ../evil"},
  };
  int n = 2;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = "sd" + std::to_string(n) + ".zip";
    // Each case gets its own version, build number and file name, v2 with sd2.zip up to v4 with
    // sd4.zip, so a record written by mistake would differ from v1.
    platform.set_policy("sd_cpp", "v" + std::to_string(n), n, "sd-cli", {{name, archive_bytes(ArchiveFormat::zip, c.entries)}});
    ++n;
    auto done = install("sd_cpp");
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().text, c.want);
    EXPECT_EQ(read_file(root / "sd_cpp" / "sd-cli"), working);
    // new.so comes only with the failing packages, so finding it would mean that unpacked files
    // had reached the live folder.
    EXPECT_FALSE(fs::exists(root / "sd_cpp" / "new.so"));
    EXPECT_FALSE(fs::exists(root / "_extract_tmp_sd_cpp"));
    EXPECT_EQ(config().enginePackages->at("sd_cpp"), (config::EnginePackageRecord{"v1", 1}));
  }
}

TEST_F(InstallTest, FailuresAreReportedAsTheErrorEvent) {
  const std::string good_zip = archive_bytes(ArchiveFormat::zip, {version_program("sd-cli")});
  const struct {
    const char* what;
    // Run inside the loop, not while the table is built: the cases configure the same platform and
    // engine type, so each must be arranged just before its own install.
    std::function<void()> arrange;
    std::string want;
  } cases[] = {
      {"no package for the device", [&] { platform.set_policy_reply("sd_cpp", R"({"code":0,"data":null})"); },
       "当前设备无预置的推理引擎包，请在设置中手动安装"},
      {"empty package list",
       [&] { platform.set_policy("sd_cpp", "v", 1, "sd-cli", {}); }, "包策略为空，请检查后端 engine_package 配置"},
      {"program missing from the package",
       [&] { platform.set_policy("sd_cpp", "v", 1, "sd-cli", {{"sd.zip", archive_bytes(ArchiveFormat::zip, {ArchiveEntry::file("README", "r")})}}); },
       "包内未找到 sd-cli，请检查包内容"},
      {"package file name with a folder part",
       [&] { platform.set_policy("sd_cpp", "v", 1, "sd-cli", {{"../sd.zip", good_zip}}); },
       "引擎包文件名无效: ../sd.zip"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.arrange();
    // Events of earlier cases stay in the recorder. The count taken here shows that this install
    // added one, so back() below is not left over from the case before.
    const std::size_t before = events.payloads("download-progress").size();
    auto done = install("sd_cpp");
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().text, c.want);
    const auto after = events.payloads("download-progress");
    ASSERT_GT(after.size(), before);
    // An error event carries percent -1 and the same message as the returned error, and has no
    // path.
    EXPECT_EQ(after.back(), (json{{"engineType", "sd_cpp"}, {"message", c.want}, {"percent", -1}, {"stage", "error"}}));
    EXPECT_FALSE(fs::exists(root / "_extract_tmp_sd_cpp"));
  }
}

TEST_F(InstallTest, BytesThatDoNotMatchTheAnnouncedSha256AreNeverUnpacked) {
  platform.set_policy("sd_cpp", "v", 1, "sd-cli", {{"sd.zip", archive_bytes(ArchiveFormat::zip, {version_program("sd-cli")})}});
  // Has to follow set_policy: the policy announces the digest of the first archive, and this swaps
  // the bytes served under the same name without touching what was announced.
  platform.serve_file("sd.zip", archive_bytes(ArchiveFormat::zip, {version_program("sd-cli"), ArchiveEntry::file("evil", "x")}));

  auto done = install("sd_cpp");
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().text, "引擎包校验失败：sd.zip 的 sha256 与平台公布的不一致");
  EXPECT_FALSE(fs::exists(root / "sd_cpp"));
  EXPECT_FALSE(fs::exists(root / "_extract_tmp_sd_cpp"));
  // The map of records is optional and was not set before, so a failed first install must leave it
  // unset.
  EXPECT_FALSE(config().enginePackages);
}

TEST_F(InstallTest, APolicyWithoutSha256StillInstalls) {
  // The last argument leaves the sha256 out of the policy. Nothing can be compared then, and the
  // install goes on without the digest check.
  platform.set_policy("crispasr_cpp", "0.2.0", 20, "crispasr",
                      {{"asr.tar.gz", archive_bytes(ArchiveFormat::tar_gz, {version_program("crispasr")})}}, false);
  auto done = install("crispasr_cpp");
  ASSERT_TRUE(done) << done.error().text;
  EXPECT_TRUE(fs::exists(root / "crispasr" / "crispasr"));
}

TEST_F(InstallTest, AFailedSelfTestDropsTheRecordAndLogsTheCause) {
  // The config has a record but there is no engine on disk, unlike the failed reinstall above,
  // where a working v1 keeps its record.
  app->state().config.with([](config::Config& c) {
    c.enginePackages = std::map<std::string, config::EnginePackageRecord>{{"sd_cpp", {"old", 1}}};
  });
  platform.set_policy("sd_cpp", "v2", 2, "sd-cli", {{"sd.zip", archive_bytes(ArchiveFormat::zip, {version_program("sd-cli", 3)})}});
  auto done = install("sd_cpp");
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().text, "引擎安装自检失败");
  // The user is told only that the self test failed; the exit code goes to the log. The logged
  // text comes from self_test_llama_server, so it names llama-server although sd-cli was run.
  EXPECT_TRUE(logs.contains("引擎安装自检失败: llama-server --version 异常退出（code=Some(3)），安装可能损坏"));
  EXPECT_FALSE(fs::exists(root / "sd_cpp"));  // nothing untested is put in place
  EXPECT_FALSE(fs::exists(root / "_extract_tmp_sd_cpp"));
  EXPECT_EQ(config().enginePackages->count("sd_cpp"), 0u);
}

TEST_F(InstallTest, TheKindLockSerialisesInstallsOfOneKind) {
  platform.set_policy("sd_cpp", "v", 1, "sd-cli", {{"sd.zip", archive_bytes(ArchiveFormat::zip, {version_program("sd-cli")})}});
  // Taken before the install starts, so the coroutine is certain to find the lock held.
  auto held = engine::engine_kind_lock(*app, EngineKind::sd_cpp).try_lock();
  ASSERT_TRUE(held);
  // Spawned instead of run through install(), which would block this thread and leave nobody to
  // release the lock.
  auto future = boost::asio::co_spawn(t.runtime().context(), boxed(download::download_engine(*app, "sd_cpp")),
                                      boost::asio::use_future);
  EXPECT_EQ(future.wait_for(200ms), std::future_status::timeout);
  // Even "detecting" is missing, which shows that the lock is taken before the first event is
  // sent.
  EXPECT_TRUE(events.payloads("download-progress").empty());
  held->release();
  ASSERT_EQ(future.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(*future.get());
}

}  // namespace
