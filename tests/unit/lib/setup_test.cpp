/*
 * Runs the app's setup on temporary folders and checks what it leaves behind: files and folders on
 * disk, the state in memory and the startup banner in the log. Tests write a config, a login, a
 * log or a cache file first and then call setup once, because it reads them at that point.
 */
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "credentials/credentials.h"
#include "config/config.h"
#include "lib/setup.h"
#include "support/test_support.h"

namespace fs = std::filesystem;
using testing_support::read_file;
using testing_support::write_file;

namespace {

class Setup : public ::testing::Test {
 protected:
  testing_support::TestApp t;
  testing_support::LogCapture log;
  fs::path roaming() { return t.app().folders().roaming; }
};

TEST_F(Setup, FirstStartWritesFilesAndTheBanner) {
  ASSERT_TRUE(lib::setup_app(t.app()));
  EXPECT_TRUE(fs::is_directory(roaming() / "logs"));
  EXPECT_TRUE(fs::exists(config::config_path(t.app().folders())));
  const auto c = t.state().config.get();
  EXPECT_TRUE(fs::is_directory(c.modelsDir));
  // Version and platform are spelled out here, so a change of either in the banner has to be made
  // in this text too. Without an engine record the build shows as a dash.
  EXPECT_TRUE(log.contains("客户端启动 v0.4.9 | linux x86_64 | 引擎 无记录 (build -) | 模型目录 " + c.modelsDir +
                           " | 登录态恢复: 无凭据"));
  EXPECT_TRUE(log.contains("平台连接地址: ws="));
}

TEST_F(Setup, StoredLoginIsRestoredBeforeTheBanner) {
  credentials::write_auth_file(t.app(), credentials::AuthData{"jwt-x", "node-x", "refresh-x"});
  ASSERT_TRUE(lib::setup_app(t.app()));
  EXPECT_EQ(t.state().jwt.get(), "jwt-x");
  EXPECT_EQ(t.state().node_token.get(), "node-x");
  EXPECT_EQ(t.state().refresh_token.get(), "refresh-x");
  EXPECT_TRUE(log.contains("登录态恢复: 有凭据"));
  // The leading bar ties this text to the banner, which must report the finished restore; the
  // check above matches the separate line about stored credentials.
  EXPECT_TRUE(log.contains("| 登录态恢复: 已恢复"));
}

TEST_F(Setup, LegacyEngineFieldsBecomeARecordInMemoryOnly) {
  const std::string text =
      R"({"modelsDir":"/m","engineDir":"/e","llamaServerPath":"","engineBuildNo":-3,"engineVersion":"b9"})";
  write_file(config::config_path(t.app().folders()), text);
  ASSERT_TRUE(lib::setup_app(t.app()));
  const auto c = t.state().config.get();
  ASSERT_TRUE(c.enginePackages.has_value());
  EXPECT_EQ(c.enginePackages->at("llama_cpp"), (config::EnginePackageRecord{"b9", -3}));
  // The file is compared byte for byte: the record built from the old fields is not written back.
  // The negative build number is carried over as it is.
  EXPECT_EQ(read_file(config::config_path(t.app().folders())), text);
  EXPECT_TRUE(log.contains("| 引擎 b9 (build -3) |"));
}

TEST_F(Setup, ModeFlagAcceptsOnlyTheExactTexts) {
  const struct { const char* mode; bool full; } cases[] = {{"full", true}, {"idle", false}, {"FULL", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    // A new app per mode, so neither the config nor the flag of the round before can leak in.
    testing_support::TestApp fresh;
    write_file(config::config_path(fresh.app().folders()),
               std::string(R"({"modelsDir":"/m","engineDir":"/e","concurrencyMode":")") + c.mode + "\"}");
    ASSERT_TRUE(lib::setup_app(fresh.app()));
    EXPECT_EQ(fresh.state().concurrency_full.get(), c.full);
  }
}

TEST_F(Setup, OversizedLlamaLogIsRotatedAtStart) {
  // Exactly 10485760 bytes is already enough for the rotation.
  write_file(roaming() / "logs/llama-server.log", std::string(10 * 1024 * 1024, 'x'));
  ASSERT_TRUE(lib::setup_app(t.app()));
  EXPECT_EQ(fs::file_size(roaming() / "logs/llama-server.log.1"), 10u * 1024 * 1024);
  EXPECT_FALSE(fs::exists(roaming() / "logs/llama-server.log"));
}

TEST_F(Setup, StaleBandwidthFileIsDeleted) {
  write_file(roaming() / "gpu_bandwidth.json", "{}");
  ASSERT_TRUE(lib::setup_app(t.app()));
  EXPECT_FALSE(fs::exists(roaming() / "gpu_bandwidth.json"));
}

}  // namespace
