/*
 * Checks which targets may go to the system opener and in what form they arrive there. The URL
 * rules are tested as a plain table, while the other tests start a stub opener and compare what it
 * recorded: a line with 1, then the target. An empty recording means that nothing was started,
 * either because the target was refused or because there is no desktop.
 */
#include <gtest/gtest.h>

#include "platform/opener.h"
#include "support/stub_opener.h"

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

class OpenerRun : public ::testing::Test {
 protected:
  // Tests that expect no launch pass 200 ms, so that they do not wait as long as those that expect
  // one.
  std::string recorded(int wait_ms = 2000) { return opener.recorded(wait_ms); }

  testing_support::StubOpener opener;
  // Bound to the stub's folder, so opener has to be declared first: members are initialized in
  // order of declaration.
  const fs::path& dir = opener.dir();
};

TEST_F(OpenerRun, PassesTheTargetAsOneArgument) {
  // If a shell ever saw this URL, it would run touch and leave a file named pwned in the working
  // directory, which the last check looks for.
  const std::string url = "https://example.com/a?b=1&c=$(touch${IFS}pwned)|x;y";
  ASSERT_TRUE(platform::open_with_system(url, {}));
  EXPECT_EQ(recorded(), "1\n" + url + "\n");
  EXPECT_FALSE(fs::exists("pwned"));
}

TEST_F(OpenerRun, OpensOwnFoldersOnly) {
  const fs::path root = dir / "config";
  // The third target starts with root as text but resolves to a sibling folder, so comparing
  // prefixes alone would let it through. A relative path is refused even if its name matches an
  // own folder.
  const struct { fs::path target; bool ok; } cases[] = {
      {root / "logs", true},
      {root, true},
      {root / ".." / "bin", false},
      {"/etc", false},
      {"logs", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target.string());
    // Without this, a refused target could be judged by the recording of the case before it.
    opener.clear();
    auto r = platform::open_with_system(c.target.string(), {root});
    EXPECT_EQ(static_cast<bool>(r), c.ok);
    EXPECT_EQ(recorded(c.ok ? 2000 : 200), c.ok ? "1\n" + c.target.string() + "\n" : "");
  }
}

// Without a desktop nothing runs here, yet what would be refused still is.
TEST_F(OpenerRun, WithoutADesktopChecksAndHandsTheTargetBack) {
  const fs::path root = dir / "config";
  const struct { std::string target; bool ok; } cases[] = {
      {"https://example.com/qr?state=1", true},
      {(root / "logs").string(), true},
      {"file:///etc/passwd", false},
      {"/etc", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto r = platform::open_on_desktop(c.target, {root}, false);
    // The result has two levels: the outer one tells whether the target is allowed, the inner one
    // whether it was opened here. An allowed target without a desktop therefore gives a valid
    // result holding false.
    ASSERT_EQ(static_cast<bool>(r), c.ok);
    if (r) { EXPECT_FALSE(*r); }
  }
  // One check after the loop is enough, since the recording is not cleared between the cases.
  EXPECT_EQ(recorded(200), "");

  auto opened = platform::open_on_desktop("https://example.com/", {}, true);
  ASSERT_TRUE(opened);
  EXPECT_TRUE(*opened);
  EXPECT_EQ(recorded(), "1\nhttps://example.com/\n");
}

}  // namespace
