/*
 * Checks the token that page and bridge share, and the file that keeps it across starts. Without a
 * file each call gives a new token; with one, the stored token is reused, but only if it is well
 * formed and private to its owner. Otherwise a new token takes its place in the file. The helpers
 * at the top write files with exact permissions and read them back byte for byte.
 */
#include <sys/stat.h>

#include <fstream>

#include <gtest/gtest.h>

#include "shell/bridge_token.h"
#include "support/test_support.h"

namespace fs = std::filesystem;

namespace {

// Permissions are set after writing and replace what the umask gave, so a case gets exactly the
// bits it names.
void write_file(const fs::path& file, const std::string& text, fs::perms perms) {
  std::ofstream(file) << text;
  fs::permissions(file, perms, fs::perm_options::replace);
}

std::string read_file(const fs::path& file) {
  std::ifstream in(file);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(BridgeToken, FreshWithoutFileAndKeptAcrossStarts) {
  testing_support::TempDir dir;
  auto a = shell::bridge_token(std::nullopt);
  auto b = shell::bridge_token(std::nullopt);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 64u);
  // Two calls without a file must not share a token, which also rules out a constant.
  EXPECT_NE(*a, *b);

  const fs::path file = dir.path() / "instance.sock.bridge-4100";
  auto first = shell::bridge_token(file);
  ASSERT_TRUE(first);
  EXPECT_EQ(read_file(file), *first);
  // The file must be readable and writable by the owner alone from the first call on.
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  auto second = shell::bridge_token(file);
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, *first);
}

TEST(BridgeToken, ReplacesAKeptTokenThatOthersCanReadOrThatIsMalformed) {
  testing_support::TempDir dir;
  const std::string good(64, 'a');
  const struct {
    const char* name;
    std::string text;
    fs::perms perms;
  } cases[] = {
      {"readable by the group", good, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read},
      {"too short", std::string(63, 'a'), fs::perms::owner_read | fs::perms::owner_write},
      {"upper case", std::string(64, 'A'), fs::perms::owner_read | fs::perms::owner_write},
      {"trailing newline", good + "\n", fs::perms::owner_read | fs::perms::owner_write},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path file = dir.path() / "token";
    write_file(file, c.text, c.perms);
    auto token = shell::bridge_token(file);
    ASSERT_TRUE(token);
    // In the first case the stored text is itself a valid token, so only its permissions can cause
    // the change. In the last case this shows that the line break is not trimmed to rescue the old
    // token.
    EXPECT_NE(*token, good);
    EXPECT_EQ(read_file(file), *token);
    // Replacing the token must also tighten the file, or the new one would be as exposed as the
    // old.
    EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  }
}

TEST(BridgeToken, FileSitsBesideTheInstanceSocketNamedByPort) {
  // The port is part of the name, so bridges on different ports keep separate tokens.
  EXPECT_EQ(shell::bridge_token_file("/run/user/1/velmorastic-ab.sock", 4100), fs::path("/run/user/1/velmorastic-ab.sock.bridge-4100"));
}

}  // namespace
