#include <chrono>
#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>

#include "platform/opener.h"
#include "support/test_support.h"

namespace fs = std::filesystem;

namespace {

TEST(Opener, OnlyHttpAndHttpsUrls) {
  const struct { const char* target; bool ok; } cases[] = {
      {"https://open.weixin.qq.com/connect?appid=x&state=y", true},
      {"http://127.0.0.1:8080/", true},
      {"HTTPS://example.com", true},
      {"https://", false},
      {"https:///path", false},
      {"https://@host", false},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"velmorastic://cb", false},
      {"-https://example.com", false},
      {"https://example.com/a b", false},
      {"https://example.com/\n", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    EXPECT_EQ(platform::is_openable_url(c.target), c.ok);
  }
}

// A fake xdg-open first on PATH that records its arguments.
class OpenerRun : public ::testing::Test {
 protected:
  void SetUp() override {
    testing_support::write_file(bin / "xdg-open",
                                "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$1\" > \"" + (dir / "called").string() + ".tmp\"\n"
                                "mv \"" + (dir / "called").string() + ".tmp\" \"" + (dir / "called").string() + "\"\n");
    fs::permissions(bin / "xdg-open", fs::perms::owner_all);
    old_path = std::getenv("PATH");
    ::setenv("PATH", (bin.string() + ":" + old_path).c_str(), 1);
  }
  void TearDown() override { ::setenv("PATH", old_path.c_str(), 1); }

  // The recorded call, or "" when xdg-open was not run within the wait.
  std::string recorded(int wait_ms = 2000) {
    for (int i = 0; i < wait_ms / 10; ++i) {
      if (fs::exists(dir / "called")) return testing_support::read_file(dir / "called");
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return "";
  }

  testing_support::TempDir dir;
  fs::path bin = dir / "bin";
  std::string old_path;
};

TEST_F(OpenerRun, PassesTheTargetAsOneArgument) {
  const std::string url = "https://example.com/a?b=1&c=$(touch${IFS}pwned)|x;y";
  ASSERT_TRUE(platform::open_with_system(url, {}));
  EXPECT_EQ(recorded(), "1\n" + url + "\n");
  EXPECT_FALSE(fs::exists("pwned"));
}

TEST_F(OpenerRun, OpensOwnFoldersOnly) {
  const fs::path root = dir / "config";
  const struct { fs::path target; bool ok; } cases[] = {
      {root / "logs", true},
      {root, true},
      {root / ".." / "bin", false},
      {"/etc", false},
      {"logs", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target.string());
    fs::remove(dir / "called");
    auto r = platform::open_with_system(c.target.string(), {root});
    EXPECT_EQ(static_cast<bool>(r), c.ok);
    EXPECT_EQ(recorded(c.ok ? 2000 : 200), c.ok ? "1\n" + c.target.string() + "\n" : "");
  }
}

}  // namespace
